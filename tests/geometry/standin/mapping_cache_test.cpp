// What the stand-in mapping keeps of what it mapped: an item in use is what its instance maps to,
// and an item nobody holds any more is let go, so that a conversion's memory does not grow with
// every representation it has converted.

#include "geometry/standin/hand_made_model.h"
#include "geometry/standin/standin_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

namespace kestrum::geom::test {
namespace {

// A representation, its item and two products.
constexpr int mapped_instances[] = {104, 107, 100, 200};

TEST(standin_mapping_cache, an_item_in_use_is_what_its_instance_maps_to) {
    standin_model s(hand_made_model);
    for (const int id : mapped_instances) {
        SCOPED_TRACE(id);
        const auto held = s.mapping->map(s.instance(id));
        ASSERT_NE(held, nullptr);
        EXPECT_EQ(s.mapping->map(s.instance(id)), held);
    }
    // An item of a representation in use is that representation's, not a second one.
    const auto representation = taxonomy::dcast<taxonomy::collection>(s.mapping->map(s.instance(104)));
    ASSERT_NE(representation, nullptr);
    ASSERT_EQ(representation->children.size(), 1u);
    EXPECT_EQ(s.mapping->map(s.instance(107)), representation->children.front());
}

TEST(standin_mapping_cache, an_item_nobody_holds_is_let_go_and_mapped_anew) {
    standin_model s(hand_made_model);
    for (const int id : mapped_instances) {
        SCOPED_TRACE(id);
        const std::weak_ptr<taxonomy::item> dropped = s.mapping->map(s.instance(id));
        EXPECT_TRUE(dropped.expired());
        const auto again = s.mapping->map(s.instance(id));
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(again->instance.id(), static_cast<std::uint32_t>(id));
    }
}

} // namespace
} // namespace kestrum::geom::test
