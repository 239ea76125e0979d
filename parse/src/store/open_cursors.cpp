/*
 * Links the holds themselves into a doubly linked list, which a constructor enters, a destructor
 * leaves and `close` empties.
 */
#include "store/open_cursors.h"

namespace kestrum::impl {

cursor_hold::cursor_hold(const guarded_database* database, open_cursors* cursors) : database(database), cursors(cursors) {
    if (cursors != nullptr) {
        cursors->enter(*this);
    }
}

cursor_hold::~cursor_hold() {
    // After `close` the pointer is null, so a hold that outlives the list never reaches back into
    // it.
    if (cursors != nullptr) {
        cursors->leave(*this);
    }
}

open_cursors::~open_cursors() { close(); }

void open_cursors::enter(cursor_hold& hold) {
    const std::lock_guard lock(mutex_);
    // Enters at the front, where `previous` stays null; `leave` takes a null `previous` to mean
    // the first hold.
    hold.next = first_;
    if (first_ != nullptr) {
        first_->previous = &hold;
    }
    first_ = &hold;
}

void open_cursors::leave(cursor_hold& hold) noexcept {
    const std::lock_guard lock(mutex_);
    if (hold.previous != nullptr) {
        hold.previous->next = hold.next;
    } else {
        first_ = hold.next;
    }
    if (hold.next != nullptr) {
        hold.next->previous = hold.previous;
    }
}

void open_cursors::close() noexcept {
    const std::lock_guard lock(mutex_);
    for (cursor_hold* hold = first_; hold != nullptr;) {
        // Read before the links are cleared below, or the walk would end after one hold.
        cursor_hold* const next = hold->next;
        hold->iterator.reset();
        hold->closed = true;
        hold->cursors = nullptr;
        hold->previous = nullptr;
        hold->next = nullptr;
        hold = next;
    }
    first_ = nullptr;
}

} // namespace kestrum::impl
