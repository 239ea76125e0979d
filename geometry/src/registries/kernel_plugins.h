#pragma once

// Kernel plug-ins whose entry point has run in this process. An entry point is the plug-in's code:
// it may keep state of its own and construct kernels, so it runs once per loaded library and never on
// two threads at once; every registry that loads the plug-in afterwards is given what it bound.

#include "kestrum/kernel_registry.h"
#include "kestrum/plugin.h"

#include <mutex>

namespace kestrum::geom::impl {

// Held while an entry point runs, and while a hybrid kernel name is looked up, parsed or remembered,
// which runs entry points in turn. Recursive: an entry point may construct a kernel on its own
// thread, a hybrid one included.
std::recursive_mutex& kernel_plugin_mutex();

// What the plug-in's entry point bound. It runs the first time the loaded library is met, and the
// library then stays loaded for the rest of the process, so that it never runs again; met again while
// it runs (it constructs a kernel itself), what it has bound so far. An entry point that throws is
// forgotten, to run again when the plug-in is loaded next. Takes kernel_plugin_mutex().
const kernels::kernel_registry& kernel_plugin_bindings(const plugin::module& module);

} // namespace kestrum::geom::impl
