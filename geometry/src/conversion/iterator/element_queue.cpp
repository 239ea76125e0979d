#include "conversion/iterator/element_queue.h"

#include "kestrum/geometry_conversion_result.h"

#include <time.h>

#include <stdexcept>

namespace kestrum::geom::impl {

std::size_t element_queue::append(geometry_conversion_result& record) {
    const std::lock_guard lock(mutex_);
    if (record.elements.empty()) {
        return records_;
    }
    for (std::size_t i = 0; i < record.elements.size(); ++i) {
        entries_.push_back({std::move(record.elements[i]), std::move(record.natives[i])});
    }
    record.elements.clear();
    record.natives.clear();
    if (!started_) {
        current_ = entries_.begin();
        started_ = true;
    }
    return ++records_;
}

bool element_queue::started() const {
    const std::lock_guard lock(mutex_);
    return started_;
}

std::size_t element_queue::size() const {
    const std::lock_guard lock(mutex_);
    return entries_.size();
}

bool element_queue::at_last() const {
    const std::lock_guard lock(mutex_);
    return std::next(current_) == entries_.end();
}

void element_queue::discard_current() {
    std::unique_ptr<element> output;
    std::unique_ptr<native_element> native;
    {
        const std::lock_guard lock(mutex_);
        output = std::move(current_->output);
        native = std::move(current_->native);
    }
    // Freed after the lock is let go: a large mesh takes a while to free, and the harvest would
    // wait that long to buffer the next elements.
}

express::base element_queue::advance() {
    const std::lock_guard lock(mutex_);
    ++current_;
    return current_->output->product;
}

std::unique_ptr<element> element_queue::take_current() {
    const std::lock_guard lock(mutex_);
    if (!current_->output) {
        throw std::runtime_error("current element has already been retrieved");
    }
    return std::move(current_->output);
}

bool element_queue::await_next(const std::atomic<bool>& finished) {
    for (;;) {
        // Read before the size, so that an element buffered before the pool finished is always
        // handed out before the end is reported.
        const bool was_finished = finished.load();
        if (handed_out_ < size()) {
            ++handed_out_;
            return true;
        }
        if (was_finished) {
            return false;
        }
        // A cancellation point. A constant pause handed to nanosleep, rather than sleep_for's pause
        // made on the stack, leaves no frame of this library's code with locals of its own below the
        // point where the thread's cancellation unwinds; AddressSanitizer misreads such frames.
        static constexpr timespec pause{0, 10'000'000};
        ::nanosleep(&pause, nullptr);
    }
}

} // namespace kestrum::geom::impl
