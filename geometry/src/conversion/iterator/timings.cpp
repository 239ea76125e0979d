/*
 * Reports three back-to-back phases as differences of neighbouring time points, so all four points
 * must be set before log runs.
 */
#include "conversion/iterator/timings.h"

#include "kestrum/express.h"
#include "kestrum/logger.h"

#include <charconv>
#include <string>

namespace kestrum::geom::impl {

namespace {

// Milliseconds with six decimals, in the "C" conventions whatever the process locale.
std::string milliseconds(timings::clock::duration d) {
    // 1,234,567 ns gives "1.234567"; the sixth decimal is one nanosecond.
    const double ms = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) / 1000000.0;
    // A 64-bit nanosecond count needs at most 13 digits before the point, so 64 characters always
    // suffice.
    char text[64];
    const auto end = std::to_chars(text, text + sizeof text, ms, std::chars_format::fixed, 6).ptr;
    return std::string(text, end);
}

} // namespace

void timings::log(kestrum::logger& logger) const {
    const auto phase = [&logger](const char* name, clock::duration d) {
        logger.message(kestrum::logger::notice, "SYS", 28, std::string(name) + " took " + milliseconds(d) + "ms",
                       express::base());
    };
    phase("Initializing mapping", tasks - start);
    phase("Performing mapping", mapped - tasks);
    phase("Geometry interpretation", done - mapped);
}

} // namespace kestrum::geom::impl
