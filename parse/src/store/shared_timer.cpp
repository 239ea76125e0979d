#include "store/shared_timer.h"

#include "kestrum/library_call.h"

#include <rocksdb/db.h>
#include <rocksdb/env.h>
#include <rocksdb/options.h>

#include <mutex>
#include <string>
#include <vector>

namespace kestrum::impl {

// RocksDB 7.8 (util/timer.h) marks its timer running before it starts the thread. When that start
// fails after an earlier thread was joined, the timer keeps the joined thread as its own and joins
// it again when it stops: the next open of a store aborts the process, and so does its end. A
// database that RocksDB keeps in memory, opened once and never closed, holds a task on the timer for
// the process's life, so the timer never stops and no later open starts its thread again. A timer
// whose very first start failed has no thread to join: it is only marked running, and starts anew
// when the last database closes; the open that finds no keeper tries again then.
void keep_shared_timer_running() {
    // RocksDB's open, and the keeper it may leave here, are never unwound by a cancellation.
    const held_cancellation held;
    static std::mutex mutex;
    // Every keeper, never closed nor deleted, the one whose open threw among them: such a database
    // can be neither used nor closed.
    static auto* const keepers = new std::vector<rocksdb::DB*>;
    static bool kept = false;
    const std::lock_guard lock(mutex);
    if (kept) {
        return;
    }
    static rocksdb::Env* const memory = rocksdb::NewMemEnv(rocksdb::Env::Default());
    rocksdb::Options options;
    options.env = memory;
    options.create_if_missing = true;
    options.stats_dump_period_sec = 0;
    options.stats_persist_period_sec = 0;
    options.max_file_opening_threads = 1;
    constexpr std::size_t small_write_buffer = std::size_t{64} << 10;
    options.write_buffer_size = small_write_buffer;
    const std::string name = "/timer-keeper-" + std::to_string(keepers->size());
    // Room for the keeper ahead of its open, so that keeping it cannot fail.
    keepers->reserve(keepers->size() + 1);
    rocksdb::DB* keeper = nullptr;
    try {
        kept = rocksdb::DB::Open(options, name, &keeper).ok();
    } catch (...) {
        keepers->push_back(keeper);
        throw;
    }
    keepers->push_back(keeper);
}

} // namespace kestrum::impl
