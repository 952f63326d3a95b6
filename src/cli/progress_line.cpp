/*
 * Each report reaches show() through a sink; show() drops it or has progress_text() format it,
 * then overwrites the one line on standard error. Timing uses the steady clock, so a change of the
 * system time cannot disturb it. finish(), which the destructor also runs, ends all drawing.
 */
#include "cli/progress_line.hpp"

#include <cstdio>
#include <unistd.h>

namespace qf {
namespace {

// A run shorter than this shows nothing; a shown line is rewritten at most this often.
constexpr std::chrono::milliseconds k_quiet_start{1000};
constexpr std::chrono::milliseconds k_redraw_every{200};

// Carriage return, then erase to the end of the line.
constexpr const char* k_clear_line = "\r\x1b[K";

}  // namespace

std::string progress_text(const Progress& progress, double seconds) {
    std::string text = std::string(progress.step) + ": ";
    if (!progress.items_unit.empty()) {
        text += std::to_string(progress.items) + " " + std::string(progress.items_unit) + ", ";
    }
    text += std::to_string(progress.done);
    if (progress.total > 0) {
        text += " of " + std::to_string(progress.total);
    }
    text += " " + std::string(progress.unit);
    if (progress.total > 0) {
        // Integer division rounds down: 1200 of 5000 gives 24, and 4999 of 5000 still gives 99.
        text += " (" + std::to_string(progress.done * 100 / progress.total) + "%)";
    }
    if (seconds > 0) {
        const double rate = static_cast<double>(progress.done) / seconds;
        text += ", " + std::to_string(static_cast<unsigned long long>(rate)) + "/s";
        // The rate is a divisor below, so it must be above zero: 1200 of 5000 done in 4 s is
        // 300/s, and the remaining 3800 give 12 s.
        if (progress.total > progress.done && rate > 0) {
            const auto left = static_cast<unsigned long long>(static_cast<double>(progress.total - progress.done) / rate);
            text += ", " + std::to_string(left) + " s left";
        }
    }
    return text;
}

ProgressLine::ProgressLine()
    : terminal_(isatty(STDERR_FILENO) == 1), start_(std::chrono::steady_clock::now()), drawn_(start_) {}

ProgressLine::~ProgressLine() { finish(); }

void ProgressLine::finish() {
    if (shown_) {
        std::fputs(k_clear_line, stderr);
        std::fflush(stderr);
        shown_ = false;
    }
    finished_ = true;
}

ProgressSink ProgressLine::sink() {
    if (!terminal_) {
        return {};
    }
    // The sink holds a bare pointer to this object, so it must not be called after the object is
    // gone.
    return [this](const Progress& progress) { show(progress); };
}

ProgressSink ProgressLine::sink_beside_output() {
    if (isatty(STDOUT_FILENO) == 1) {
        return {};
    }
    return sink();
}

void ProgressLine::show(const Progress& progress) {
    if (finished_) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    // The redraw gap counts only once a line is shown, so the first report after 1000 ms is drawn
    // at once.
    if (now - start_ < k_quiet_start || (shown_ && now - drawn_ < k_redraw_every)) {
        return;
    }
    drawn_ = now;
    shown_ = true;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const std::string line = k_clear_line + ("quillfen: " + progress_text(progress, seconds));
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

}  // namespace qf
