/*
 * Reports the plug-in interface but gives no metadata with it.
 */
#include "common/plugin_entry.h"

KESTRUM_TEST_PLUGIN_ABI()
