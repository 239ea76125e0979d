#pragma once

// Read-only opens of a store, again and again on several threads, while another process edits it:
// each of the writer's closes flushes and compacts the store, deleting tables, a log and a manifest
// that a reader may have just found named. Used by the tests and by the driver's reader processes.

#include <algorithm>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kestrum/file.h"
#include "kestrum/logger.h"

namespace kestrum::test {

// What went wrong in `opens` read-only opens of the store at `path` on each of `threads` threads,
// or nothing: an open refused, an open that logged anything, or an open that sees an older state
// than one before it on the same thread. The writer never removes its newest point, so the largest
// id a reader sees never falls.
inline std::string read_only_opens(const std::string& path, int threads, int opens) {
    std::mutex wrong_mutex;
    std::string wrong;
    const auto note = [&](const std::string& what) {
        std::lock_guard lock(wrong_mutex);
        wrong += what;
    };
    const auto reader = [&](int thread) {
        unsigned largest_before = 0;
        for (int open = 0; open < opens; ++open) {
            const std::string which = "thread " + std::to_string(thread) + ", open " + std::to_string(open);
            std::ostringstream messages;
            kestrum::logger log;
            log.set_output(nullptr, &messages);
            kestrum::file store(path, kestrum::filetype::rocksdb, true, log);
            if (store.status != 0) {
                note(which + " refused: " + messages.str());
                continue;
            }
            unsigned largest = 0;
            for (const express::base& point : store.instances_by_type_excl_subtypes("IfcCartesianPoint")) {
                largest = std::max(largest, static_cast<unsigned>(point.id()));
            }
            if (largest < largest_before) {
                note(which + " sees #" + std::to_string(largest) + " after #" + std::to_string(largest_before) + "\n");
            }
            largest_before = largest;
            if (!messages.str().empty()) {
                note(which + " logged: " + messages.str());
            }
        }
    };
    std::vector<std::thread> running;
    for (int thread = 0; thread < threads; ++thread) {
        running.emplace_back(reader, thread);
    }
    for (std::thread& thread : running) {
        thread.join();
    }
    return wrong;
}

} // namespace kestrum::test
