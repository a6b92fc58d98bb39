#include "support/launcher_state.h"

#include "state.h"
#include "payload_symbols.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

// The core refers to the blob that a launcher gets at link time; the tests
// hand their blobs to open_payload_reader_over and need none of their own.
extern "C" {
const unsigned char zirven_payload_blob[1] = {0};
const uint64_t zirven_payload_size = 0;
}

namespace zirven_test {

void reset_launcher_state()
{
    LauncherState& s = launcher_state;
    for (int32_t i = 0; i < s.created_dir_count && i < REGISTRY_SLOTS; ++i)
        free(s.created_dirs[i]);
    if (s.decoder != nullptr)
        ZSTD_freeDCtx(s.decoder);
    free(s.output_window.dst);
    if (s.child_pidfd_open)
        close(s.child_pidfd);
    memset(&s, 0, sizeof s);
}

EnvGuard::EnvGuard(std::vector<std::string> names)
{
    for (auto& name : names) {
        const char* value = getenv(name.c_str());
        saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
}

EnvGuard::~EnvGuard()
{
    for (auto& [name, value] : saved_)
        set_env(name.c_str(), value);
}

void set_env(const char* name, const std::optional<std::string>& value)
{
    if (value)
        setenv(name, value->c_str(), 1);
    else
        unsetenv(name);
}

namespace {

void remove_tree(const std::string& path)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    // Directories that a test made read-only must be writable to be emptied.
    for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec))
            chmod(it->path().c_str(), 0700);
    fs::remove_all(path, ec);
}

// A death test ends its process through exit, which destroys no fixture:
// the directories made there go when the process ends.
std::vector<std::string>* dirs_of_death_test()
{
    static auto* dirs = [] {
        atexit([] {
            for (const std::string& path : *dirs_of_death_test())
                remove_tree(path);
        });
        return new std::vector<std::string>;
    }();
    return dirs;
}

} // namespace

TempDir::TempDir()
{
    char templ[] = "/tmp/zirven-test-XXXXXX";
    if (mkdtemp(templ) == nullptr) {
        perror("mkdtemp");
        abort();
    }
    path_ = templ;
    if (!GTEST_FLAG_GET(internal_run_death_test).empty())
        dirs_of_death_test()->push_back(path_);
}

TempDir::~TempDir()
{
    remove_tree(path_);
}

namespace {

void redirect(int keep, int drop)
{
    fflush(nullptr);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // The death test captures file descriptor 2.
    if (keep == STDOUT_FILENO)
        dup2(STDERR_FILENO, STDOUT_FILENO);
    dup2(null, drop == STDERR_FILENO ? STDERR_FILENO : STDOUT_FILENO);
    close(null);
}

} // namespace

void keep_only_stdout()
{
    redirect(STDOUT_FILENO, STDERR_FILENO);
}

void keep_only_stderr()
{
    redirect(STDERR_FILENO, STDOUT_FILENO);
}

std::vector<unsigned char> frame_blob(const std::vector<unsigned char>& frame)
{
    const uint64_t length = zirven::BLOB_FRAME_OFFSET + frame.size();
    std::vector<unsigned char> blob(length + 8);
    memcpy(blob.data(), zirven::BLOB_MAGIC, zirven::BLOB_FRAME_OFFSET);
    if (!frame.empty())
        memcpy(blob.data() + zirven::BLOB_FRAME_OFFSET, frame.data(), frame.size());
    for (int k = 0; k < 8; ++k)
        blob[length + k] = static_cast<unsigned char>(length >> (8 * k));
    return blob;
}

std::vector<unsigned char> make_blob(const std::string& stream, int level)
{
    return frame_blob(make_frame(stream, level));
}

std::vector<unsigned char> make_frame(const std::string& stream, int level)
{
    std::vector<unsigned char> frame(ZSTD_compressBound(stream.size()));
    size_t size = ZSTD_compress(frame.data(), frame.size(), stream.data(), stream.size(), level);
    if (ZSTD_isError(size)) {
        fprintf(stderr, "ZSTD_compress: %s\n", ZSTD_getErrorName(size));
        abort();
    }
    frame.resize(size);
    return frame;
}

std::optional<int> wait_for_exit(pid_t pid, int timeout_ms)
{
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
        pollfd ended{fd, POLLIN, 0};
        int ready;
        do {
            ready = poll(&ended, 1, timeout_ms);
        } while (ready < 0 && errno == EINTR);
        close(fd);
        if (ready == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return std::nullopt;
        }
    }
    int status = 0;
    pid_t result;
    do {
        result = waitpid(pid, &status, 0);
    } while (result < 0 && errno == EINTR);
    if (result != pid)
        return std::nullopt;
    return status;
}

bool exists_no_follow(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

unsigned file_mode(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return ~0u;
    return st.st_mode & 07777;
}

} // namespace zirven_test

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    // Every death test runs in a freshly started copy of this program, which
    // replays the test up to the statement: a single thread, and nothing that
    // earlier tests left in the core's static state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return RUN_ALL_TESTS();
}
