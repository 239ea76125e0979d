#pragma once

#include <exception>
#include <functional>
#include <string>

namespace kestrum::geom::test {

// The what() of the exception `operation` throws, or "no exception".
inline std::string error_text(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no exception";
}

} // namespace kestrum::geom::test
