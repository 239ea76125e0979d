#pragma once

// What the store tests look at in a model after a step: what the step threw, and how many
// instances a walk over the model meets.

#include <exception>
#include <functional>
#include <string>

#include "kestrum/file.h"

namespace kestrum::test {

// What `step` threw, or "done".
inline std::string outcome(const std::function<void()>& step) {
    try {
        step();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "done";
}

inline int count_instances(kestrum::file& f) {
    int count = 0;
    for (auto it = f.id_view.begin(); !(it == f.id_view.end()); ++it) {
        ++count;
    }
    return count;
}

} // namespace kestrum::test
