/*
 * Checks how a hybrid kernel passes work along a list of test kernels: which component gets an
 * item, whose failure reaches the log, and what a clone takes over from its source.
 * hybrid_kernel_chain builds the components, marks the ends of the chain and hands them to one
 * hybrid kernel; the tests call that kernel and then read the results, the log and the journal.
 * The mapping's probe is shared by the whole process, so a test that relies on it clears or
 * restores it.
 */
#include "kestrum/hybrid_kernel.h"

#include "geometry/conversion/error_text.h"
#include "geometry/kernel/kernel_fixture.h"
#include "geometry/kernel/plugin_probe.h"
#include "kestrum/abstract_mapping.h"
#include "plugins/kernels/test_kernel.h"
#include "plugins/mappings/test_mapping.h"

#include <gtest/gtest.h>

namespace kestrum::geom::test {
namespace {

using namespace taxonomy;
using kernels::abstract_kernel;
using kernels::hybrid_kernel;

using journal_t = std::shared_ptr<std::vector<std::string>>;

// Returns the plug-in's own probe, not a copy, so a flag set through it is seen by the mapping
// code. The tests call this only once a hybrid_kernel_chain exists, because building one is what
// gets the mapping plug-in loaded.
mapping_probe& plugin_probe() {
    return *loaded_plugin_function<mapping_probe*()>(test_plugins("mappings") + "/kestrum_geometry_mapping_ifc4x3_test.so",
                                                     "kestrum_test_mapping_probe")();
}

struct part {
    std::string name;
    kernel_options options;
};

kernel_options with(bool edges, bool shells, bool booleans) {
    kernel_options o;
    o.edges = edges;
    o.shells = shells;
    o.booleans = booleans;
    return o;
}

// A hybrid kernel over in-process test kernels, with the chain flags the construction by name sets,
// for the test schema whose mapping comes from its plug-in.
class hybrid_kernel_chain {
public:
    // The members are initialised before this body runs, so the plug-in folder and the model are
    // in place when the hybrid kernel looks up its mapping.
    explicit hybrid_kernel_chain(const std::vector<part>& parts) : folders_({test_plugins("mappings")}), model_("IFC4X3_TEST") {
        std::vector<std::unique_ptr<abstract_kernel>> components;
        for (const auto& p : parts) {
            // Every component writes to the same journal, which therefore shows the order of calls
            // across the whole chain.
            components.push_back(std::make_unique<test_kernel>(p.name, settings_, log, p.options, journal));
        }
        // Three parts get first/last flags of true/false, false/false and false/true; a single
        // part gets both as true.
        for (std::size_t i = 0; i < components.size(); ++i) {
            components[i]->first_in_chain = i == 0;
            components[i]->last_in_chain = i + 1 == components.size();
        }
        kernel = std::make_unique<hybrid_kernel>("hybrid-test", &model_.file, settings_, std::move(components), log);
    }

    express::base add(const std::string& entity, int id) { return model_.add(entity, id); }
    // The cast is unchecked; it holds because the constructor makes each component a test_kernel.
    // The index must be below the number of parts.
    test_kernel& component(std::size_t i) { return static_cast<test_kernel&>(*kernel->components()[i]); }

    journal_t journal = std::make_shared<std::vector<std::string>>();
    buffered_logger log;
    std::unique_ptr<hybrid_kernel> kernel;

private:
    search_folders folders_;
    settings settings_;
    model model_;
};

TEST(hybrid_kernel, items_fall_through_and_only_the_last_component_reports) {
    hybrid_kernel_chain c({{"edges", with(true, false, false)}, {"shells", with(false, true, false)}});
    // Starting with one blank entry, a size of 1 after the conversion shows that the hybrid kernel
    // replaces the caller's results, whereas a single kernel appends to them.
    abstract_kernel::results r(1);
    ASSERT_TRUE(c.kernel->convert(make<shell>(), r));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].shape->kernel_name(), "shells");
    ASSERT_TRUE(c.kernel->convert(make<circle>(), r));
    EXPECT_EQ(r[0].shape->kernel_name(), "edges");
    EXPECT_TRUE(messages(c.log).empty()) << c.log.get_log();

    EXPECT_FALSE(c.kernel->convert(make<style>("s"), r));
    const auto logged = messages(c.log);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].text, "No support for style in kernel shells");
}

// Being first in the chain, the throwing component lets its exception out to the hybrid kernel,
// which goes on to the second. That one is last and logs its own UNS002; the first failure follows
// as GEO027, with the item's instance.
TEST(hybrid_kernel, when_nobody_converts_the_first_components_failure_is_logged_once) {
    kernel_options failing = with(false, true, false);
    failing.throws = true;
    hybrid_kernel_chain c({{"first", failing}, {"second", {}}});
    const auto wall = c.add("IfcRoot", 12);
    auto item = make<shell>();
    item->instance = wall;
    abstract_kernel::results r;
    EXPECT_FALSE(c.kernel->convert(item, r));
    const auto logged = messages(c.log);
    ASSERT_EQ(logged.size(), 2u) << c.log.get_log();
    EXPECT_EQ(logged[0].code, "UNS002");
    EXPECT_EQ(logged[1].code, "GEO027");
    EXPECT_EQ(logged[1].text, "first failed");
    EXPECT_FALSE(logged[1].instance.empty());
}

TEST(hybrid_kernel, items_with_openings_go_only_to_components_that_cut) {
    struct opening_case {
        std::vector<part> parts;
        bool outcome;
    };
    // The passthrough component has the same options as cutter and still gets nothing, and plain
    // cannot cut, so the first case fails as a whole. In the second, plain is skipped although it
    // could make the shell.
    const std::vector<opening_case> cases = {
        {{{"passthrough", with(false, true, true)}, {"plain", with(false, true, false)}}, false},
        {{{"plain", with(false, true, false)}, {"cutter", with(false, true, true)}}, true},
    };
    for (const auto& oc : cases) {
        hybrid_kernel_chain c(oc.parts);
        auto item = make<shell>();
        item->instance = c.add("IfcWall", 30);
        // The probe outlives each chain, so the id recorded by the previous case has to go first.
        plugin_probe().asked_for_openings.clear();
        abstract_kernel::results r;
        EXPECT_EQ(c.kernel->convert(item, r), oc.outcome);
        // A single 30 means the mapping is asked once per item, not once per component.
        EXPECT_EQ(plugin_probe().asked_for_openings, std::vector<std::uint32_t>{30});
        EXPECT_TRUE(c.component(0).converted.empty());
        EXPECT_EQ(c.component(1).converted.size(), oc.outcome ? 1u : 0u);
    }
}

// The first component supports booleans too, but it cannot make shells, so the shape carries the
// second one's name and the openings follow that name.
TEST(hybrid_kernel, openings_go_to_the_component_that_made_the_shapes) {
    hybrid_kernel_chain c({{"first", with(false, false, true)}, {"second", with(false, true, true)}});
    abstract_kernel::results shapes;
    ASSERT_TRUE(c.kernel->convert(make<shell>(), shapes));
    abstract_kernel::results out;
    EXPECT_TRUE(c.kernel->convert_openings(express::base(), {}, shapes, matrix4(), out));
    EXPECT_EQ(*c.journal, std::vector<std::string>{"openings second"});
    // Only the copy gets the foreign shape; the first entry still belongs to the second component,
    // so one shape from elsewhere is enough to refuse the whole list.
    shapes.push_back(shapes[0]);
    shapes.back().shape = std::make_shared<named_shape>("elsewhere");
    EXPECT_FALSE(c.kernel->convert_openings(express::base(), {}, shapes, matrix4(), out));
}

TEST(hybrid_kernel, layer_sets_go_to_each_component_until_one_succeeds) {
    kernel_options refuses;
    refuses.layerset = false;
    kernel_options accepts;
    accepts.layerset = true;
    hybrid_kernel_chain c({{"a", {}}, {"b", refuses}, {"c", accepts}, {"d", accepts}});
    abstract_kernel::results r;
    const layerset_information info;
    EXPECT_TRUE(c.kernel->apply_layerset(r, info));
    // The outer parentheses keep the commas of the braced list from splitting the macro's
    // arguments. The component d is absent because c succeeded.
    EXPECT_EQ(*c.journal, (std::vector<std::string>{"layerset a", "layerset b", "layerset c"}));
    EXPECT_FALSE(c.kernel->apply_folded_layerset(r, info, {}));
    EXPECT_EQ(error_text([&] { c.kernel->unify_shapes(r, r); }), "Not implemented.");
}

TEST(hybrid_kernel, booleans_when_any_component_has_them) {
    EXPECT_FALSE(hybrid_kernel_chain({{"a", {}}, {"b", {}}}).kernel->supports_boolean_operations());
    EXPECT_TRUE(hybrid_kernel_chain({{"a", {}}, {"b", with(false, false, true)}}).kernel->supports_boolean_operations());
}

TEST(hybrid_kernel, a_clone_keeps_the_chain_and_makes_its_own_mapping) {
    // The middle component is there so that one position has both chain flags false.
    hybrid_kernel_chain c({{"edges", with(true, false, false)}, {"middle", {}}, {"shells", with(false, true, false)}});
    buffered_logger other;
    std::unique_ptr<abstract_kernel> copy(c.kernel->clone(other));
    auto* hybrid = dynamic_cast<hybrid_kernel*>(copy.get());
    ASSERT_NE(hybrid, nullptr);
    EXPECT_EQ(hybrid->backend_id(), "hybrid-test");
    EXPECT_NE(&hybrid->mapping(), &c.kernel->mapping());
    ASSERT_EQ(hybrid->components().size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(hybrid->components()[i]->first_in_chain, i == 0);
        EXPECT_EQ(hybrid->components()[i]->last_in_chain, i == 2);
        EXPECT_EQ(hybrid->components()[i]->logger, &other);
    }
    abstract_kernel::results r;
    ASSERT_TRUE(hybrid->convert(make<shell>(), r));
    EXPECT_EQ(r[0].shape->kernel_name(), "shells");

    // The clone looks its mapping up again and reports a failing initialisation to its own logger.
    plugin_probe().fail_settings = true;
    buffered_logger third;
    std::unique_ptr<abstract_kernel> failing(c.kernel->clone(third));
    plugin_probe().fail_settings = false;
    const auto logged = messages(third);
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0].code, "GEO400");
    EXPECT_EQ(logged[1].code, "GEO401");
    EXPECT_TRUE(messages(c.log).empty());
}

} // namespace
} // namespace kestrum::geom::test
