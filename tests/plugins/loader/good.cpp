#include "common/plugin_entry.h"

KESTRUM_TEST_PLUGIN_ENTRY(kestrum::plugin::tree, "test_loader_good", "IFC4", "svg")

// Called by the tests to show that the plug-in's code is still mapped.
extern "C" int kestrum_test_loader_answer() { return 42; }
