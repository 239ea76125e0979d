/*
 * Gives a tree plug-in's metadata without the function reporting its interface.
 */
#include "common/plugin_entry.h"

KESTRUM_TEST_PLUGIN_METADATA(kestrum::plugin::tree, "test_loader_no_abi", "", "")
