#include "common/plugin_entry.h"

// Reports an older plug-in interface than the host's.
extern "C" kestrum::plugin::abi_info kestrum_plugin_abi_v2() {
    kestrum::plugin::abi_info info = kestrum::plugin::impl::compiled_abi(true);
    info.api = 1;
    return info;
}

KESTRUM_TEST_PLUGIN_METADATA(kestrum::plugin::tree, "test_loader_bad_abi", "", "")
