// Progress of packing on a terminal: bytes done of the total and the rate,
// rewritten in place on one line of standard error.
#pragma once

#include "zirven/archive/byte_sink.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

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
    // What follows a line of length characters so that nothing of the
    // line drawn before stays visible.
    std::string clear_after(std::size_t length);

    std::uint64_t total_;
    std::uint64_t done_ = 0;
    bool enabled_;
    bool erases_;  // the terminal understands ESC [ K
    bool drawn_ = false;
    std::size_t drawn_length_ = 0;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_draw_;
};

// Passes bytes on to out and counts them into a Progress.
class ProgressSink final : public ByteSink {
public:
    ProgressSink(ByteSink& out, Progress& progress) : out_(out), progress_(progress) {}

    using ByteSink::write;
    // Counted as they are handed on: a compressor that holds a large first
    // chunk for a while must not leave the count at the stream's first bytes.
    void write(std::span<const std::byte> bytes) override
    {
        count_ += bytes.size();
        progress_.advance(bytes.size());
        out_.write(bytes);
    }
    std::uint64_t count() const noexcept { return count_; }

private:
    ByteSink& out_;
    Progress& progress_;
    std::uint64_t count_ = 0;
};

} // namespace zirven
