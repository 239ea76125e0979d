#pragma once

// Kernel plug-ins whose entry point has run in this process (see plugin_bindings.h).

#include "kestrum/kernel_registry.h"
#include "kestrum/plugin.h"

namespace kestrum::geom::impl {

// What the kernel plug-in's entry point bound; runs it the first time. Takes plugin_entry_mutex().
const kernels::kernel_registry& kernel_plugin_bindings(const plugin::module& module);

} // namespace kestrum::geom::impl
