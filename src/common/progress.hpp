#pragma once
// How a long run tells the front end how far it has gone; the front end alone decides whether to show it.

#include <cstddef>
#include <functional>
#include <string_view>

namespace qf {

// One step of a run and how much of it is done: `done` of `total` `unit`s (total 0: not known).
struct Progress {
    std::string_view step;  // "decrypting cells", "reading blocks"
    std::string_view unit;  // "records", "cells", "MB"
    std::size_t done = 0;
    std::size_t total = 0;
    std::size_t items = 0;         // shown before the amount when `items_unit` is given: "120 blocks"
    std::string_view items_unit = {};  // "blocks"
};

// Called as a run advances, on the thread that runs it; may be empty.
using ProgressSink = std::function<void(const Progress&)>;

// Hands `progress` to `sink` when there is one.
inline void report_progress(const ProgressSink& sink, const Progress& progress) {
    if (sink) {
        sink(progress);
    }
}

}  // namespace qf
