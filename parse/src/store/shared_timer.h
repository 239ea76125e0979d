#pragma once

// RocksDB runs the periodic tasks of every database of the process on one timer, whose thread it
// starts with the first database and joins when the last one closes.

namespace kestrum::impl {

// Keeps the timer from ever stopping once its thread runs, so that no later open starts it again.
// Throws std::system_error when the thread cannot start; the next call tries again.
void keep_shared_timer_running();

} // namespace kestrum::impl
