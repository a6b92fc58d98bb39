#include "zirven/progress.hpp"

#include "zirven/formatting.hpp"

#include <string>
#include <unistd.h>

namespace zirven {

namespace {

// A few times a second: more only costs write calls and flicker.
constexpr auto DRAW_INTERVAL = std::chrono::milliseconds(250);

void write_stderr(const std::string& text)
{
    // Unbuffered and best effort: a terminal that went away must not fail
    // the packing.
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t written = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (written <= 0)
            return;
        done += static_cast<std::size_t>(written);
    }
}

} // namespace

Progress::Progress(std::uint64_t total, bool enabled)
    : total_(total), enabled_(enabled), start_(std::chrono::steady_clock::now()), last_draw_(start_)
{
}

Progress::~Progress()
{
    finish();
}

bool Progress::wanted(bool quiet)
{
    return !quiet && ::isatty(STDERR_FILENO) == 1;
}

void Progress::advance(std::uint64_t bytes)
{
    done_ += bytes;
    if (!enabled_)
        return;
    auto now = std::chrono::steady_clock::now();
    if (drawn_ && now - last_draw_ < DRAW_INTERVAL)
        return;
    last_draw_ = now;
    draw();
}

void Progress::draw()
{
    std::string line = "\rzirven: packing " + human_bytes(done_);
    if (total_ > 0) {
        line += " of " + human_bytes(total_);
        line += " (" + std::to_string(done_ * 100 / total_) + "%)";
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    if (seconds > 0.05)
        line += ", " + human_bytes(static_cast<std::uint64_t>(static_cast<double>(done_) / seconds)) + "/s";
    line += "\x1b[K";  // clears what a longer earlier line left
    write_stderr(line);
    drawn_ = true;
}

void Progress::finish()
{
    if (enabled_ && drawn_)
        write_stderr("\r\x1b[K");
    enabled_ = false;
}

} // namespace zirven
