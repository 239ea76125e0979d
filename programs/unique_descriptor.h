#pragma once

// An open file descriptor with one owner, closed when the owner goes, so that no failure between
// opening and handing it on can leak it.

#include <cerrno>
#include <utility>

#include <unistd.h>

namespace kestrum_programs::impl {

class unique_descriptor {
public:
    unique_descriptor() = default;
    // Takes `descriptor` (negative: none).
    explicit unique_descriptor(int descriptor) : descriptor_(descriptor) {}
    ~unique_descriptor() { reset(); }

    unique_descriptor(unique_descriptor&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}
    unique_descriptor& operator=(unique_descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            descriptor_ = std::exchange(other.descriptor_, -1);
        }
        return *this;
    }
    unique_descriptor(const unique_descriptor&) = delete;
    unique_descriptor& operator=(const unique_descriptor&) = delete;

    int get() const { return descriptor_; }
    explicit operator bool() const { return descriptor_ >= 0; }

    // Hands the descriptor over to the caller.
    int release() { return std::exchange(descriptor_, -1); }

    // Closes the descriptor; 0, or the error of the close.
    int reset() {
        const int descriptor = std::exchange(descriptor_, -1);
        return descriptor >= 0 && ::close(descriptor) != 0 ? errno : 0;
    }

private:
    int descriptor_ = -1;
};

} // namespace kestrum_programs::impl
