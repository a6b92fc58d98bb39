#include "zirven/pending_output.hpp"

#include "zirven/error.hpp"
#include "zirven/formatting.hpp"
#include "zirven/posix_io.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zirven {
namespace fs = std::filesystem;

namespace {

// What a terminating signal removes. Fixed storage, so that the handler
// touches nothing but async-signal-safe calls and memory that is always valid.
struct CleanupSlot {
    char path[PATH_MAX];
    volatile sig_atomic_t used;
};
std::array<CleanupSlot, 16> cleanup_slots{};
constexpr std::array<int, 3> CLEANUP_SIGNALS{SIGINT, SIGTERM, SIGHUP};

extern "C" void remove_on_signal(int signal_number)
{
    for (const CleanupSlot& slot : cleanup_slots)
        if (slot.used)
            ::unlink(slot.path);
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

// Blocks the clean-up signals while the slots change.
class SignalsBlocked {
public:
    SignalsBlocked()
    {
        sigset_t set;
        sigemptyset(&set);
        for (int s : CLEANUP_SIGNALS)
            sigaddset(&set, s);
        sigprocmask(SIG_BLOCK, &set, &previous_);
    }
    ~SignalsBlocked() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }

private:
    sigset_t previous_;
};

void install_handlers_once()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    for (int s : CLEANUP_SIGNALS) {
        struct sigaction current {};
        sigaction(s, nullptr, &current);
        // A signal ignored by whoever started us (nohup) stays ignored.
        if (current.sa_handler == SIG_IGN)
            continue;
        struct sigaction action {};
        action.sa_handler = remove_on_signal;
        sigemptyset(&action.sa_mask);
        for (int other : CLEANUP_SIGNALS)
            sigaddset(&action.sa_mask, other);
        sigaction(s, &action, nullptr);
    }
}

void track(const fs::path& path)
{
    SignalsBlocked blocked;
    install_handlers_once();
    const std::string& text = path.native();
    if (text.size() >= PATH_MAX)
        return;
    for (CleanupSlot& slot : cleanup_slots) {
        if (!slot.used) {
            std::memcpy(slot.path, text.c_str(), text.size() + 1);
            slot.used = 1;
            return;
        }
    }
}

void untrack(const fs::path& path)
{
    SignalsBlocked blocked;
    for (CleanupSlot& slot : cleanup_slots)
        if (slot.used && path.native() == slot.path)
            slot.used = 0;
}

} // namespace

PendingOutput::PendingOutput(fs::path final_path) : final_path_(std::move(final_path))
{
    const std::string shown = "cannot write output " + in_quotes(final_path_);
    struct stat status {};
    if (!final_path_.has_filename() || (::stat(final_path_.c_str(), &status) == 0 && S_ISDIR(status.st_mode)))
        throw Error(shown + ": it is a directory");
    fs::path directory = final_path_.parent_path();
    if (directory.empty())
        directory = ".";
    std::string pattern = (directory / ".zirven-XXXXXX").string();
    // A signal between the file's creation and its tracking would leave it
    // behind: the handlers are in place, and the signals held, before it exists.
    SignalsBlocked blocked;
    install_handlers_once();
    // Only the name is kept; the file is written through another descriptor.
    const Fd fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!fd.valid())
        throw_system_error(shown, errno);
    temp_path_ = pattern;
    track(temp_path_);
    if (::fstat(fd.get(), &status) == 0)
        temp_identity_ = {status.st_dev, status.st_ino};
}

PendingOutput::~PendingOutput()
{
    if (!committed_) {
        ::unlink(temp_path_.c_str());
        untrack(temp_path_);
    }
}

void PendingOutput::commit()
{
    const std::string shown = "cannot write output " + in_quotes(final_path_);
    if (::chmod(temp_path_.c_str(), 0777 & ~current_umask()) != 0)
        throw_system_error(shown, errno);
    if (::rename(temp_path_.c_str(), final_path_.c_str()) != 0)
        throw_system_error(shown, errno);
    committed_ = true;
    untrack(temp_path_);
}

} // namespace zirven
