/*
 * Holds the one process-wide plug-in lock, created on first use.
 */
#include "registries/plugin_bindings.h"

namespace kestrum::geom::impl {

std::recursive_mutex& plugin_entry_mutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

} // namespace kestrum::geom::impl
