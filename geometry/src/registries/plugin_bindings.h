#pragma once

// What the entry points of kernel and mapping plug-ins bound. An entry point is the plug-in's code: it
// may keep state of its own and construct kernels and mappings, so it runs once per loaded library and
// never on two threads at once; every registry that loads the plug-in afterwards is given what it bound.

#include "threads/forced_unwind.h"
#include "kestrum/plugin.h"

#include <boost/dll/shared_library.hpp>

#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace kestrum::geom::impl {

// Held while an entry point of either kind runs, and while a plug-in is looked for and loaded for a
// name. One lock for both kinds: a kernel's entry point may construct a mapping and a mapping's a
// kernel, so a lock of each kind would be taken in both orders by two threads. Recursive: an entry
// point constructs on its own thread. A registry's own lock is only ever taken inside this one, and
// never held while a plug-in's code runs.
std::recursive_mutex& plugin_entry_mutex();

// What the plug-in's entry point, exported under `symbol`, bound into a registry of its own. It runs
// the first time the loaded library is met, and the library then stays loaded for the rest of the
// process, so that it never runs again; met again while it runs (it constructs through its own
// registry), what it has bound so far. An entry point that throws has its failure remembered: every
// later call throws it again, without running the entry point. Takes plugin_entry_mutex().
template <class Registry>
const Registry& plugin_bindings(const plugin::module& module, const char* symbol) {
    // A plug-in whose entry point has run: its module, which keeps the library loaded, what it bound,
    // and what it threw, if it did (which may need the library's code, and so goes first).
    struct registered_plugin {
        plugin::module module;
        Registry bound;
        std::exception_ptr failure;
    };
    // Keyed by the library's handle, which names one loaded library whatever path opened it. Entries
    // own their records, so a record stays where it is while the map grows under a running entry point.
    static std::map<void*, std::unique_ptr<registered_plugin>> registered;

    const std::lock_guard lock(plugin_entry_mutex());
    void* const handle = module.library().native();
    if (const auto found = registered.find(handle); found != registered.end()) {
        if (found->second->failure) {
            std::rethrow_exception(found->second->failure);
        }
        return found->second->bound;
    }
    const auto entry_point = module.library().get<typename Registry::registration_function>(symbol);
    // Recorded before it runs, so that what it constructs finds it instead of running it again.
    registered_plugin& record = *registered.emplace(handle, std::make_unique<registered_plugin>()).first->second;
    record.module = module;
    try {
        entry_point(record.bound, module);
    } catch (...) {
        // A registration cut short by the thread's cancellation is not run again either.
        kestrum::impl::pass_on_forced_unwind([&] {
            record.failure = std::make_exception_ptr(std::runtime_error("the plug-in's registration was cancelled"));
        });
        record.failure = std::current_exception();
        throw;
    }
    return record.bound;
}

} // namespace kestrum::geom::impl
