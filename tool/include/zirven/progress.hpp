// Progress of packing on a terminal: bytes done of the total and the rate,
// rewritten in place on one line of standard error.
#pragma once

#include "zirven/byte_sink.hpp"

#include <chrono>
#include <cstdint>

namespace zirven {

class Progress {
public:
    // Shows nothing unless enabled; total may be 0 when unknown.
    Progress(std::uint64_t total, bool enabled);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void advance(std::uint64_t bytes);
    // Erases the line, leaving the terminal as it was.
    void finish();

    // Whether progress belongs on this process's standard error: a terminal,
    // and not asked to be quiet.
    static bool wanted(bool quiet);

private:
    void draw();

    std::uint64_t total_;
    std::uint64_t done_ = 0;
    bool enabled_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_draw_;
};

// Passes bytes on to out and counts them into a Progress.
class ProgressSink final : public ByteSink {
public:
    ProgressSink(ByteSink& out, Progress& progress) : out_(out), progress_(progress) {}

    using ByteSink::write;
    void write(std::span<const std::byte> bytes) override
    {
        out_.write(bytes);
        count_ += bytes.size();
        progress_.advance(bytes.size());
    }
    std::uint64_t count() const noexcept { return count_; }

private:
    ByteSink& out_;
    Progress& progress_;
    std::uint64_t count_ = 0;
};

} // namespace zirven
