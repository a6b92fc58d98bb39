#include "zirven/system/pending_output.hpp"

#include "zirven/system/error.hpp"
#include "zirven/system/formatting.hpp"
#include "zirven/system/posix_io.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zirven {
namespace fs = std::filesystem;

namespace {

// What a terminating signal removes: a file, or a directory with
// everything in it. Fixed storage, so that the handler touches nothing but
// async-signal-safe calls and memory that is always valid.
struct CleanupSlot {
    char path[PATH_MAX];
    volatile sig_atomic_t used;
    volatile sig_atomic_t tree;
};
std::array<CleanupSlot, 16> cleanup_slots{};
constexpr std::array<int, 3> CLEANUP_SIGNALS{SIGINT, SIGTERM, SIGHUP};

// How deep the handler follows a tree, on its own stack: the directories
// that it removes are this process's staging directories, a few levels deep.
constexpr int HANDLER_DEPTH_MAX = 16;
// How often the handler reads a directory again: entries removed while it
// is read may make the kernel skip others.
constexpr int HANDLER_READS_MAX = 8;

// Removes name in parent, and everything in it when it is a directory
// (never through a link), with nothing but system calls: readdir and
// std::filesystem allocate, which a signal handler must not.
void remove_tree_in_handler(int parent, const char* name, int depth)
{
    if (::unlinkat(parent, name, 0) == 0 || errno != EISDIR || depth > HANDLER_DEPTH_MAX)
        return;
    const int directory = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory < 0)
        return;
    for (int pass = 0; pass < HANDLER_READS_MAX; ++pass) {
        bool removed = false;
        alignas(dirent64) char buffer[1024];
        ::lseek(directory, 0, SEEK_SET);
        for (ssize_t got; (got = ::getdents64(directory, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < got;) {
                const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
                at += entry->d_reclen;
                const char* entry_name = entry->d_name;
                if (std::strcmp(entry_name, ".") == 0 || std::strcmp(entry_name, "..") == 0)
                    continue;
                remove_tree_in_handler(directory, entry_name, depth + 1);
                removed = true;
            }
        }
        if (!removed)
            break;
    }
    ::close(directory);
    ::unlinkat(parent, name, AT_REMOVEDIR);
}

extern "C" void remove_on_signal(int signal_number)
{
    for (const CleanupSlot& slot : cleanup_slots)
        if (slot.used && slot.tree)
            remove_tree_in_handler(AT_FDCWD, slot.path, 0);
        else if (slot.used)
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

void track(const fs::path& path, bool tree = false)
{
    SignalsBlocked blocked;
    install_handlers_once();
    const std::string& text = path.native();
    if (text.size() >= PATH_MAX)
        return;
    for (CleanupSlot& slot : cleanup_slots) {
        if (!slot.used) {
            std::memcpy(slot.path, text.c_str(), text.size() + 1);
            slot.tree = tree ? 1 : 0;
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

PendingDirectory::PendingDirectory(std::string pattern)
{
    // As for the output: the handlers in place and the signals held before
    // the directory exists.
    SignalsBlocked blocked;
    install_handlers_once();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw_system_error("cannot make a staging directory " + in_quotes(pattern), errno);
    path_ = pattern;
    track(path_, true);
}

PendingDirectory::~PendingDirectory()
{
    std::error_code ignored;
    fs::remove_all(path_, ignored);
    untrack(path_);
}

} // namespace zirven
