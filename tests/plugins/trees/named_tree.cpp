// A tree plug-in binding TEST_TREE_NAME while its metadata reports TEST_TREE_ID; its tree
// supports nothing but its name.

#include "common/plugin_entry.h"
#include "kestrum/tree_registry.h"

namespace {

using kestrum::geom::trees::tree_registry;

class named_tree : public kestrum::geom::tree {
public:
    std::string backend_name() const override { return TEST_TREE_NAME; }
};

void register_tree(tree_registry& registry, const kestrum::plugin::module& module) {
    registry.bind({TEST_TREE_NAME}, [] { return new named_tree; }, module);
}

} // namespace

KESTRUM_TEST_PLUGIN_ENTRY(kestrum::plugin::tree, TEST_TREE_ID, "", "")

extern "C" __attribute__((visibility("default"))) tree_registry::registration_function kestrum_register_tree_plugin_v1;

tree_registry::registration_function kestrum_register_tree_plugin_v1 = &register_tree;
