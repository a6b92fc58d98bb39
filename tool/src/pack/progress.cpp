#include "zirven/pack/progress.hpp"

#include "zirven/system/formatting.hpp"
#include "zirven/system/posix_io.hpp"

#include <cstdlib>
#include <string>
#include <string_view>
#include <unistd.h>

namespace zirven {

namespace {

// A few times a second: more only costs write calls and flicker.
constexpr auto DRAW_INTERVAL = std::chrono::milliseconds(250);

void write_stderr(const std::string& text)
{
    // Unbuffered and best effort: a terminal that went away must not fail
    // the packing, so a failure is dropped.
    (void)write_all(STDERR_FILENO, std::as_bytes(std::span(text.data(), text.size())));
}

// A terminal that understands "erase to the end of the line": not one whose
// TERM is dumb or unset (an editor's shell buffer, a serial console).
bool terminal_erases()
{
    const char* term = std::getenv("TERM");
    return term != nullptr && term[0] != '\0' && std::string_view(term) != "dumb";
}

std::string seconds_text(double seconds)
{
    const auto whole = static_cast<std::uint64_t>(seconds + 0.5);
    if (whole < 60)
        return std::to_string(whole) + " s";
    return std::to_string(whole / 60) + " min " + std::to_string(whole % 60) + " s";
}

} // namespace

Progress::Progress(std::uint64_t total, bool enabled)
    : total_(total), enabled_(enabled), erases_(terminal_erases()), start_(std::chrono::steady_clock::now()),
      last_draw_(start_)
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
    std::string line = "zirven: packing " + human_bytes(done_);
    if (total_ > 0) {
        line += " of " + human_bytes(total_);
        line += " (" + std::to_string(done_ * 100 / total_) + "%)";
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    // Rate and time left once there is a second's worth to judge by.
    if (seconds >= 1.0 && done_ > 0) {
        const double rate = static_cast<double>(done_) / seconds;
        line += ", " + human_bytes(static_cast<std::uint64_t>(rate)) + "/s";
        if (total_ > done_)
            line += ", " + seconds_text(static_cast<double>(total_ - done_) / rate) + " left";
    }
    write_stderr("\r" + line + clear_after(line.size()));
    drawn_ = true;
}

std::string Progress::clear_after(std::size_t length)
{
    // Clears what a longer earlier line left: by the terminal's own erase,
    // or by spaces where it has none.
    std::string clear = erases_ ? "\x1b[K" : std::string(length < drawn_length_ ? drawn_length_ - length : 0, ' ');
    drawn_length_ = length;
    return clear;
}

void Progress::finish()
{
    if (enabled_ && drawn_)
        write_stderr("\r" + clear_after(0) + "\r");
    enabled_ = false;
}

} // namespace zirven
