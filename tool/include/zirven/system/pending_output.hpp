// What the tool makes on its way to the output, removed on every way out:
// normal return, exception, and SIGINT/SIGTERM/SIGHUP. The output is written
// under a temporary name; a staging directory goes with everything in it.
#pragma once

#include "zirven/system/posix_io.hpp"

#include <filesystem>
#include <string>
#include <sys/types.h>

namespace zirven {

// The output, written under a temporary name in its own directory and
// renamed over the final name only when complete, so that a failure never
// leaves a half-written file under the final name.
class PendingOutput {
public:
    explicit PendingOutput(std::filesystem::path final_path);
    ~PendingOutput();
    PendingOutput(const PendingOutput&) = delete;
    PendingOutput& operator=(const PendingOutput&) = delete;

    const std::filesystem::path& temp_path() const noexcept { return temp_path_; }
    FileIdentity temp_identity() const noexcept { return temp_identity_; }
    // Makes the file executable (as far as the umask allows) and renames it
    // to the final name.
    void commit();

private:
    std::filesystem::path final_path_;
    std::filesystem::path temp_path_;
    FileIdentity temp_identity_;
    bool committed_ = false;
};

// A private directory (mode 0700) made from pattern, mkdtemp's, which ends
// in "XXXXXX"; removed with everything in it when this goes, or when one of
// those signals ends the process (only the first 16 levels below it then).
// Throws Error "cannot make a staging directory '<pattern>'".
class PendingDirectory {
public:
    explicit PendingDirectory(std::string pattern);
    ~PendingDirectory();
    PendingDirectory(const PendingDirectory&) = delete;
    PendingDirectory& operator=(const PendingDirectory&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

} // namespace zirven
