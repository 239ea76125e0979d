#pragma once

// A thread that could not start, reported in the words the iterator promises its hosts whatever
// the standard library's own text; the system's error code is kept.

#include <system_error>
#include <utility>

namespace kestrum::geom::impl {

class thread_start_error : public std::system_error {
public:
    explicit thread_start_error(const std::system_error& cause) : std::system_error(cause.code()) {}
    const char* what() const noexcept override { return "thread constructor failed"; }
};

// Runs `start`, which starts a thread, and reports its failure as a thread_start_error.
template <class Start>
decltype(auto) starting_thread(Start&& start) {
    try {
        return std::forward<Start>(start)();
    } catch (const std::system_error& e) {
        throw thread_start_error(e);
    }
}

} // namespace kestrum::geom::impl
