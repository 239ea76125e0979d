#pragma once

// When the phases of an iteration began and ended, and their report.

#include <chrono>

namespace kestrum {
class logger;
}

namespace kestrum::geom::impl {

struct timings {
    using clock = std::chrono::steady_clock;

    // initialize() began.
    clock::time_point start;
    // The mapping enumerated the tasks.
    clock::time_point tasks;
    // The records were built, mapped up front and merged where asked.
    clock::time_point mapped;
    // The host reached the end of the elements.
    clock::time_point done;

    // Logs how long enumeration, up-front mapping and conversion took.
    void log(kestrum::logger& logger) const;
};

} // namespace kestrum::geom::impl
