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
    // The same for a run whose results go to standard output as it goes: empty also when that is a
    // terminal, where the results themselves show how far it has gone.
    ProgressSink sink_beside_output();
    // Clears the line now, before output on the same terminal; nothing is shown after.
    void finish();

private:
    void show(const Progress& progress);

    bool terminal_ = false;
    bool shown_ = false;
    bool finished_ = false;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point drawn_;
};

// "decrypting cells: 1200 of 5000 records (24%), 310/s, 12 s left" for `progress` after `seconds`;
// "reading blocks: 120 blocks, 23 of 57 MB (40%), ..." when it counts items beside the amount.
std::string progress_text(const Progress& progress, double seconds);

}  // namespace qf
