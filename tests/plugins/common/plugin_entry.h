#pragma once

// Entry points of plug-ins built for the tests.
//
// A plug-in target adds ${PROJECT_SOURCE_DIR}/tests/plugins to its include directories; one source file
// includes "common/plugin_entry.h" and writes, at namespace scope,
//
//     KESTRUM_TEST_PLUGIN_ENTRY(kestrum::plugin::parse_schema, "parse_schema_x", "X", "")
//
// which defines both unmangled entry points the loader calls:
//     kestrum_plugin_abi_v2()       returns kestrum::test_plugin::own_abi(), how THIS plug-in was compiled
//                                   (so a plug-in built differently from the host is refused);
//     kestrum_plugin_metadata_v1()  returns {kind, id, schema, format}.
// KESTRUM_TEST_PLUGIN_ABI() and KESTRUM_TEST_PLUGIN_METADATA(kind, id, schema, format) define one of them
// each, for plug-ins that leave the other out or report a build record of their own.

#include "kestrum/config.h"
#include "kestrum/plugin.h"

#include <string>

namespace kestrum::test_plugin {

namespace {

// Compiled into each plug-in, never taken from the host library: the record must describe the plug-in.
inline kestrum::plugin::abi_info own_abi() {
    kestrum::plugin::abi_info info;
    info.api = 2;
    info.pointer_size = sizeof(void*);
    info.debug = KESTRUM_ABI_DEBUG != 0;
    info.safe_instance = true;
#if defined(__clang__)
    info.compiler = "clang";
    info.compiler_version = std::to_string(__clang_major__) + "." + std::to_string(__clang_minor__) + "." +
                            std::to_string(__clang_patchlevel__);
#else
    info.compiler = "gcc";
    info.compiler_version = std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
                            std::to_string(__GNUC_PATCHLEVEL__);
#endif
    info.library_version = KESTRUM_LIBRARY_VERSION;
    return info;
}

} // namespace

} // namespace kestrum::test_plugin

#define KESTRUM_TEST_PLUGIN_ABI()                                                                             \
    extern "C" kestrum::plugin::abi_info kestrum_plugin_abi_v2() { return kestrum::test_plugin::own_abi(); }

#define KESTRUM_TEST_PLUGIN_METADATA(KIND, ID, SCHEMA, FORMAT)                                              \
    extern "C" kestrum::plugin::metadata kestrum_plugin_metadata_v1() {                                     \
        return kestrum::plugin::metadata{KIND, ID, SCHEMA, FORMAT};                                           \
    }

#define KESTRUM_TEST_PLUGIN_ENTRY(KIND, ID, SCHEMA, FORMAT)                                                 \
    KESTRUM_TEST_PLUGIN_ABI()                                                                                 \
    KESTRUM_TEST_PLUGIN_METADATA(KIND, ID, SCHEMA, FORMAT)
