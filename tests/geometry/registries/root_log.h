/*
 * Between construction and destruction the process-wide root logger is emptied, cut off from its
 * streams and set to JSON, so lines() returns just what was logged meanwhile.
 */
#pragma once

// The root logger's lines, captured as JSON for a test's lifetime.

#include "kestrum/logger.h"

#include <sstream>
#include <string>
#include <vector>

namespace kestrum::geom::test {

class root_log {
public:
    root_log() {
        logger::root().clear();
        logger::root().set_output(static_cast<std::ostream*>(nullptr), static_cast<std::ostream*>(nullptr));
        logger::root().output_format(logger::json);
    }
    // A copy's destructor would clear the shared logger while the other object was still
    // capturing.
    root_log(const root_log&) = delete;
    root_log& operator=(const root_log&) = delete;
    ~root_log() {
        logger::root().output_format(logger::plain);
        logger::root().clear();
    }

    std::vector<std::string> lines() const {
        std::vector<std::string> found;
        std::istringstream text(logger::root().get_log());
        for (std::string line; std::getline(text, line);) {
            found.push_back(line);
        }
        return found;
    }
};

} // namespace kestrum::geom::test
