// The output being written, under a temporary name that disappears on every
// way out: normal return, exception, and SIGINT/SIGTERM/SIGHUP.
#pragma once

#include "zirven/app_dir.hpp"

#include <filesystem>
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

} // namespace zirven
