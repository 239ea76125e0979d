/*
 * Checks how elements get their chain of ancestors when the hierarchy setting is on, and how
 * single objects are looked up by id. The fixture scripts a small spatial tree with three walls in
 * one task; a test may alter that script before it makes the iterator, because the mapping reads
 * the script by reference. The results are then compared with the expected ids and log messages.
 */
#include "kestrum/iterator.h"

#include "geometry/conversion/scene.h"

#include <gtest/gtest.h>

namespace kestrum::geom::test {
namespace {

using settings_detail::UseElementHierarchy;

// Project #1, site #2, building #3 and storey #4 above walls #5 (in the storey), #6 (right under
// the project) and #7 (without parent).
class parent_elements_test : public ::testing::Test {
protected:
    parent_elements_test() {
        sc.settings.get<UseElementHierarchy>().value = true;
        const char* spatial[] = {"IfcProject", "IfcSite", "IfcBuilding", "IfcBuildingStorey"};
        for (int id = 1; id <= 4; ++id) {
            // Adding 3 to the pointer skips the "Ifc" prefix, so #3 is named "Building".
            sc.product(spatial[id - 1], id, spatial[id - 1] + 3);
            if (id > 1) {
                sc.plan.parents[id] = id - 1;
            }
        }
        sc.plan.items[3] = product_at(translation(0, 0, 3));
        for (int id = 5; id <= 7; ++id) {
            sc.product_at("IfcWall", id);
        }
        sc.plan.parents[5] = 4;
        sc.plan.parents[6] = 1;
        sc.representation(100, unit_box());
        sc.plan.tasks.push_back({100, {5, 6, 7}});
    }

    // The iterator is a temporary that is gone when this returns, so the raw pointers in an
    // element's parents must stay valid without it; the elements hold those ancestors in
    // parents_owned.
    std::vector<std::unique_ptr<element>> elements() { return drain(*sc.make_iterator(1)); }

    static std::vector<int> parent_ids(const element& e) {
        std::vector<int> found;
        for (const element* p : e.parents) {
            found.push_back(p->id);
        }
        return found;
    }

    scene sc;
};

TEST_F(parent_elements_test, the_chain_runs_from_the_outermost_down_and_leaves_the_project_out) {
    const auto all = elements();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(parent_ids(*all[0]), (std::vector<int>{2, 3, 4}));
    EXPECT_EQ(all[0]->parents[0]->type, "IfcSite");
    EXPECT_EQ(all[0]->parents[1]->name, "Building");
    EXPECT_EQ(all[0]->parents[1]->transformation.matrix->ccomponents(), translation(0, 0, 3));
    EXPECT_EQ(all[0]->parents[2]->guid, guid_of(4));
    EXPECT_EQ(all[0]->parents_owned.size(), 3u);
    // The climb from #6 reaches the project at once, and here it stays in the list as the direct
    // parent; for #5 it was left out above the site.
    EXPECT_EQ(parent_ids(*all[1]), std::vector<int>{1});
    EXPECT_EQ(all[1]->parents[0]->unique_id, "project");
    EXPECT_TRUE(all[2]->parents.empty());
    // The prefix covers both GEO057 and GEO058, the codes of the failed look-ups tested below.
    EXPECT_EQ(sc.log.get_log().find("GEO05"), std::string::npos);
}

TEST_F(parent_elements_test, objects_of_any_instance) {
    sc.add("IfcSurfaceStyle", 30);
    const auto it = sc.make_iterator(1);
    // Objects can be fetched from a new iterator before any element has been drawn from it.
    const auto style = it->get_object(30);
    EXPECT_EQ(style->type, "IfcSurfaceStyle");
    EXPECT_EQ(style->guid, "");
    EXPECT_EQ(style->name, "");
    EXPECT_EQ(style->parent_id, -1);
    EXPECT_FALSE(style->transformation.matrix);
    EXPECT_TRUE(sc.log.get_log().empty());

    // An unknown id gives a placeholder that keeps the requested id, plus one log message, instead
    // of a null result.
    const auto missing = it->get_object(999999);
    EXPECT_EQ(missing->id, 999999);
    EXPECT_EQ(missing->type, "");
    EXPECT_EQ(missing->parent_id, -1);
    EXPECT_TRUE(missing->product.expired());
    EXPECT_EQ(texts(sc.log, "GEO058"), std::vector<std::string>{"Instance #999999 not found"});
}

// An ancestor that cannot be found ends the climb; the element still comes with the parents found.
TEST_F(parent_elements_test, a_failed_ancestor_lookup_is_logged_and_the_element_still_arrives) {
    kestrum::file elsewhere(&building_schema(), filetype::spf, "", sc.log);
    // This entry takes precedence over the storey's parent #3. The id 999999 exists only in the
    // other model, so looking it up in the scene's model fails after #4 has been collected. Only
    // wall #5 climbs through the storey, hence a single message.
    sc.plan.foreign_parents[4] = elsewhere.create(elsewhere.schema()->declaration_by_name("IfcBuilding"), 999999);
    const auto all = elements();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(parent_ids(*all[0]), std::vector<int>{4});
    EXPECT_EQ(texts(sc.log, "GEO057"), std::vector<std::string>{"Instance #999999 not found"});
}

// Damaged models may lead in a circle; the climb stops where it would repeat.
TEST_F(parent_elements_test, a_circle_of_parents_ends) {
    // The circle runs through the wall itself: 5, 4, 3 and back to 5. It replaces the link from
    // building to site, so neither #2 nor #1 can be reached.
    sc.plan.parents[3] = 5;
    const auto all = elements();
    EXPECT_EQ(parent_ids(*all[0]), (std::vector<int>{3, 4}));
}

} // namespace
} // namespace kestrum::geom::test
