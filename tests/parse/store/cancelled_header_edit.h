#pragma once

// A commit that fails by a cancellation: on a thread of a model other threads share, a cancellation
// asked for before a header edit, a call without an entry of its own, acts at the first call of the
// store it makes, its commit's write.

#include <ctime>
#include <string>
#include <thread>

#include <pthread.h>

#include "kestrum/file.h"

namespace kestrum::test {

// Edits `f` once on this thread, then cancels a header edit of it on another thread: "cancelled"
// when that thread ended there, or at its next cancellation point after.
inline std::string cancel_a_header_edit(kestrum::file& f) {
    // The time stamp's first use reads the zone, and the first edit finds the store's largest
    // numbers: both are done before, so that the cancellation meets the commit first.
    static_cast<void>(kestrum::file::create_timestamp());
    f.create(f.schema()->declaration_by_name("IfcCartesianPoint"));
    bool went_on = false;
    std::thread editor([&] {
        ::pthread_cancel(::pthread_self());
        f.set_default_header_values();
        ::pthread_testcancel();
        went_on = true;
    });
    editor.join();
    return went_on ? "not cancelled" : "cancelled";
}

} // namespace kestrum::test
