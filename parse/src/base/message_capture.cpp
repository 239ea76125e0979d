/*
 * Keeps messages and status lines in one list, in arrival order, so that another logger can be
 * given them later. Progress notes go in a second list, tied to the first by a count of entries.
 * Kept entries leave through replay(), or through take() and one of the write_all functions, and
 * both ways end in write().
 */
#include "base/message_capture.h"

namespace kestrum::impl {

message_capture::message_capture(logger& log) : log_(log) {
    log_.verbosity(logger::performance);
    log_.capture_ = this;
}

// The logger is held by reference, so it must outlive the capture.
message_capture::~message_capture() { log_.capture_ = nullptr; }

void message_capture::progress(logger& log, std::uint32_t name) {
    message_capture& capture = *log.capture_;
    // A note made after two entries stores 2, so replay() hands it out before entry 2.
    capture.progress_.emplace_back(name, capture.entries_.size());
}

void message_capture::keep_message(logger::severity level, const std::string& code, const std::string& text,
                                   const express::base& instance, logger::unwritable_instance unwritable) {
    entries_.push_back({false, false, level, code, text, instance, unwritable});
}

void message_capture::keep_status(const std::string& text, bool newline) {
    entries_.push_back({true, newline, logger::notice, {}, text, {}});
}

std::vector<message_capture::entry> message_capture::take() {
    std::vector<entry> taken;
    taken.swap(entries_);
    progress_.clear();
    // A position left at 5 would make replay() skip the first five entries kept afterwards.
    replayed_ = {};
    return taken;
}

void message_capture::write_all(logger& target, const std::vector<entry>& kept) {
    for (const entry& one : kept) {
        write(target, one, true);
    }
}

void message_capture::write_all_without_product(logger& target, const std::vector<entry>& kept) {
    for (const entry& one : kept) {
        write(target, one, false);
    }
}

void message_capture::write(logger& target, const entry& kept, bool with_product) {
    if (kept.is_status) {
        target.status(kept.text, kept.newline);
    } else {
        target.product_message(kept.level, kept.code, kept.text, kept.instance,
                               with_product ? target.current_product() : express::base(), kept.unwritable);
    }
}

} // namespace kestrum::impl
