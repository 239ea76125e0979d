#pragma once

// Reaching functions of a test plug-in that the registries have already loaded.

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace kestrum::geom::test {

// The function `name` of the plug-in at `path`; null when the plug-in is not loaded.
template <typename F>
F* loaded_plugin_function(const std::string& path, const char* name) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle) {
        return nullptr;
    }
    auto* f = reinterpret_cast<F*>(dlsym(handle, name));
    dlclose(handle);
    return f;
}

// How often the entry point of the plug-in ran; 0 when it is not loaded.
inline int plugin_registrations(const std::string& path, const char* counter) {
    auto* f = loaded_plugin_function<int()>(path, counter);
    return f ? f() : 0;
}

} // namespace kestrum::geom::test
