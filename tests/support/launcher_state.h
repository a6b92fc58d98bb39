// Helpers shared by the in-process tests of the launcher core.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace zirven_test {

// Frees what the previous test left in launcher_state (registry copies, an
// open reader, a child's pidfd) and zeroes the whole record.
void reset_launcher_state();

// Restores the given environment variables, set or unset, when it goes.
class EnvGuard {
public:
    explicit EnvGuard(std::vector<std::string> names);
    ~EnvGuard();
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Sets name to value, or unsets it when there is no value.
void set_env(const char* name, const std::optional<std::string>& value);

// A fresh directory under /tmp, removed with everything in it when it goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// For the statement of a death test: what the code under test writes on
// standard output goes where the death test captures standard error, and its
// own standard error is dropped. A message that matches was written on stdout.
void keep_only_stdout();
// The reverse: standard error stays captured, standard output is dropped.
void keep_only_stderr();

// One zstd frame holding stream.
std::vector<unsigned char> make_frame(const std::string& stream, int level = 3);
// A payload blob around stream: "QZ", "Y", one zstd frame, the u64 LE trailer.
std::vector<unsigned char> make_blob(const std::string& stream, int level = 3);
// The same framing around a frame made elsewhere.
std::vector<unsigned char> frame_blob(const std::vector<unsigned char>& frame);

// Waits for pid to end, for at most timeout_ms; returns its wait status, or
// nothing when the deadline passed (the process is then killed and reaped).
std::optional<int> wait_for_exit(pid_t pid, int timeout_ms = 20000);

// File helpers.
bool exists_no_follow(const std::string& path);
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
unsigned file_mode(const std::string& path); // permission bits, no follow

} // namespace zirven_test
