#pragma once

// Entry points of plug-ins built for the tests.
//
// A plug-in target adds ${PROJECT_SOURCE_DIR}/tests/plugins to its include directories; one source file
// includes "common/plugin_entry.h" and writes, at namespace scope,
//
//     KESTRUM_TEST_PLUGIN_ENTRY(kestrum::plugin::parse_schema, "parse_schema_x", "X", "")
//
// which defines both unmangled entry points the loader calls:
//     kestrum_plugin_abi_v2()       returns kestrum::plugin::impl::compiled_abi(true): how THIS plug-in was compiled
//                                   (so a plug-in built differently from the host is refused);
//     kestrum_plugin_metadata_v1()  returns {kind, id, schema, format}.
// KESTRUM_TEST_PLUGIN_ABI() and KESTRUM_TEST_PLUGIN_METADATA(kind, id, schema, format) define one of them
// each, for plug-ins that leave the other out or report a build record of their own.

#include "kestrum/plugin.h"

#define KESTRUM_TEST_PLUGIN_ABI()                                                                             \
    extern "C" kestrum::plugin::abi_info kestrum_plugin_abi_v2() { return kestrum::plugin::impl::compiled_abi(true); }

#define KESTRUM_TEST_PLUGIN_METADATA(KIND, ID, SCHEMA, FORMAT)                                              \
    extern "C" kestrum::plugin::metadata kestrum_plugin_metadata_v1() {                                     \
        return kestrum::plugin::metadata{KIND, ID, SCHEMA, FORMAT};                                           \
    }

#define KESTRUM_TEST_PLUGIN_ENTRY(KIND, ID, SCHEMA, FORMAT)                                                 \
    KESTRUM_TEST_PLUGIN_ABI()                                                                                 \
    KESTRUM_TEST_PLUGIN_METADATA(KIND, ID, SCHEMA, FORMAT)
