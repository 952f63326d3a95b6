#pragma once
// A run's progress on standard error, shown only on a terminal and only for a run that lasts.

#include "common/progress.hpp"

#include <chrono>
#include <string>

namespace qf {

// Shows the progress a run reports on one line of standard error, rewritten in place, once the
// run has lasted about a second, and only when standard error is a terminal; clears the line when
// it goes. Otherwise it writes nothing at all.
class ProgressLine {
public:
    ProgressLine();
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // What the run reports to: empty when standard error is not a terminal.
    ProgressSink sink();

private:
    void show(const Progress& progress);

    bool terminal_ = false;
    bool shown_ = false;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point drawn_;
};

// "decrypting cells: 1200 of 5000 records (24%), 310/s, 12 s left" for `progress` after `seconds`.
std::string progress_text(const Progress& progress, double seconds);

}  // namespace qf
