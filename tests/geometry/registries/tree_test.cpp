/*
 * Tests what the tree base class does by itself, using a backend that overrides only its name.
 * Operations without an override must throw an error naming the backend and the operation. The
 * remaining tests cover filling a tree from an iterator that yields nothing, byte formatting, and
 * the edge check on triangle indices.
 */
#include "kestrum/tree.h"

#include "geometry/conversion/error_text.h"
#include "geometry/kernel/kernel_fixture.h"
#include "kestrum/exception.h"
#include "kestrum/iterator.h"
#include "kestrum/settings.h"

#include <gtest/gtest.h>

#include <functional>

namespace kestrum::geom::test {
namespace {

// A backend that supports nothing but its name.
class tree_bare_tree : public tree {
public:
    std::string backend_name() const override { return "x"; }
};

TEST(tree, every_operation_a_backend_leaves_out_refuses_naming_it) {
    tree_bare_tree t;
    // Calls through this reference can reach only const members, which keeps the query operations
    // callable on a const tree.
    const tree& c = t;
    model m("IFC4X3_TEST");
    const settings s;
    const express::base none;
    const tree::point p{0, 0, 0};
    const std::vector<express::base> list;
    // Each text serves twice, as the failure label and as the end of the expected message, so it
    // must match the library's wording exactly, including the overload in brackets. The lambdas
    // delay the calls until the loop can catch what they throw.
    const std::vector<std::pair<std::string, std::function<void()>>> operations = {
        {"add_file()", [&] { t.add_file(m.file, s); }},
        {"add_element()", [&] { t.add_element(nullptr); }},
        {"select_box(entity)", [&] { c.select_box(none, false, 0.0); }},
        {"select_box(point)", [&] { c.select_box(p); }},
        {"select_box(bounds)", [&] { c.select_box(tree::box{p, p}, true); }},
        {"select(entity)", [&] { c.select(none, false, 0.0); }},
        {"select(element)", [&] { c.select(static_cast<const element*>(nullptr), false, 0.0); }},
        {"select(point)", [&] { c.select(p, 0.0); }},
        {"select_ray()", [&] { c.select_ray(p, p, 1.0); }},
        {"clash_intersection_many()", [&] { c.clash_intersection_many(list, list, 0.0, false); }},
        {"clash_collision_many()", [&] { c.clash_collision_many(list, list, false); }},
        {"clash_clearance_many()", [&] { c.clash_clearance_many(list, list, 0.0, false); }},
        {"distances()", [&] { c.distances(); }},
        {"protrusion_distances()", [&] { c.protrusion_distances(); }},
        {"enable_face_styles()", [&] { c.enable_face_styles(); }},
        {"enable_face_styles(bool)", [&] { t.enable_face_styles(true); }},
        {"styles()", [&] { c.styles(); }},
    };
    for (const auto& [text, operation] : operations) {
        // The operation runs twice, here for the exception's type and below for its message.
        EXPECT_THROW(operation(), kestrum::exception) << text;
        EXPECT_EQ(error_text(operation), "Tree backend 'x' does not support " + text);
    }
}

TEST(tree, an_iterator_with_nothing_to_convert_adds_nothing) {
    // The test mapping has no representation to convert.
    const search_folders folders({test_plugins("kernels"), test_plugins("mappings")});
    model m("IFC4X3_TEST");
    m.add("IfcWall", 1);
    iterator it(&m.file, settings(), "beta", 1, m.log);
    tree_bare_tree t;
    // add_element() throws on this backend, so finishing quietly shows that no element was handed
    // to it.
    EXPECT_NO_THROW(t.add_file(it));
}

TEST(tree, bytes_as_lower_case_hexadecimal) {
    const tree_bare_tree t;
    // Each byte gives two digits, high half first, with leading zeros kept: 0x00 becomes "00" and
    // 0xAB becomes "ab".
    EXPECT_EQ(t.uint8_to_b64({0x00, 0xAB, 0x10}), "00ab10");
    EXPECT_EQ(t.uint8_to_b64({}), "");
    EXPECT_EQ(t.uint8_to_b64({0xFF, 0x0F, 0xF0}), "ff0ff0");
}

TEST(tree, manifold_triangles_meet_every_edge_in_reverse) {
    // An edge a to b needs a matching b to a. A lone 0, 1, 2 fails because nothing runs 1 to 0,
    // and repeating it in the same direction does not help, while adding 0, 2, 1 supplies all
    // three reverses. No triangles at all counts as manifold.
    const std::vector<std::pair<std::vector<int>, bool>> cases = {
        {{}, true},
        {{0, 1, 2}, false},
        {{0, 1, 2, 0, 2, 1}, true},
        {{0, 1, 2, 0, 1, 2}, false},
        // A closed, consistently oriented tetrahedron, and the same with one face turned over.
        {{0, 2, 1, 0, 1, 3, 1, 2, 3, 0, 3, 2}, true},
        {{0, 2, 1, 0, 1, 3, 1, 2, 3, 0, 2, 3}, false},
        // Negative indices stand for themselves.
        {{-1, -2, -3, -1, -3, -2}, true},
        // An incomplete last group is no triangle and is left unread.
        {{0, 1, 2, 0}, false},
        {{0, 1, 2, 0, 2, 1, 7}, true},
        {{0, 1, 2, 0, 2, 1, 7, 8}, true},
        {{5, 6}, true},
    };
    for (const auto& [indices, manifold] : cases) {
        // Sized exactly, so that a read past the end is a sanitizer's heap overflow.
        const std::vector<int> exact(indices.begin(), indices.end());
        // Spare capacity would let a read past the end go unnoticed, so the test stops if the
        // vector has any.
        ASSERT_EQ(exact.capacity(), exact.size());
        EXPECT_EQ(tree::is_manifold(exact), manifold) << ::testing::PrintToString(indices);
    }
}

} // namespace
} // namespace kestrum::geom::test
