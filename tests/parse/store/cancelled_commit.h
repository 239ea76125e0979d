#pragma once

// A commit that fails by a cancellation: on a thread of a model other threads share, a cancellation
// asked for before an edit made through the storage's own `edit()`, a call without an entry of its
// own that reads nothing of the store, acts at the first call of the store it makes, its commit's
// write.

#include <string>
#include <thread>

#include <pthread.h>

#include "kestrum/file.h"
#include "kestrum/rocks_db_file_storage.h"
#include "kestrum/schema.h"

namespace kestrum::test {

// Edits `f` once on this thread, then cancels an edit of it (dropping its inverse records) on
// another thread: "cancelled" when that thread ended there, or at its next cancellation point after.
inline std::string cancel_an_edit_at_its_commit(kestrum::file& f) {
    // The first edit finds the store's largest numbers, which reads it: done before, so that the
    // cancellation meets the commit first.
    f.create(f.schema()->declaration_by_name("IfcCartesianPoint"));
    auto& storage = std::get<kestrum::impl::rocks_db_file_storage>(f.storage);
    bool went_on = false;
    std::thread editor([&] {
        ::pthread_cancel(::pthread_self());
        storage.edit([&] { storage.clear_inverses(); });
        ::pthread_testcancel();
        went_on = true;
    });
    editor.join();
    return went_on ? "not cancelled" : "cancelled";
}

} // namespace kestrum::test
