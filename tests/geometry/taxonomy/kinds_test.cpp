/*
 * Ties the kind numbers to their names and to the classes that report them. kind_to_string() is
 * checked for the values 0 to 32, for returning a reference to a stored string, and for values
 * outside that range; then objects are built and asked for their kind() through a base pointer.
 * The order of the name list is part of the contract, since a kind's number is its index.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "kestrum/taxonomy.h"

using namespace kestrum::geom::taxonomy;

TEST(kinds, every_kind_is_named_by_its_enumerator) {
    const char* const names[] = {
        "matrix4",       "point3",          "direction3",   "line",          "circle",
        "ellipse",       "bspline_curve",   "offset_curve", "plane",         "cylinder",
        "sphere",        "torus",           "bspline_surface", "edge",       "loop",
        "face",          "shell",           "solid",        "loft",          "extrusion",
        "revolve",       "sweep_along_curve", "node",       "collection",    "boolean_result",
        "function_item", "functor_item",    "piecewise_function", "gradient_function", "cant_function",
        "offset_function", "colour",        "style",
    };
    // The loop below indexes up to 32, so a name added or dropped has to stop the build instead of
    // shifting the range unnoticed.
    static_assert(std::size(names) == 33);
    for (int k = 0; k < 33; ++k) {
        EXPECT_EQ(kind_to_string(kinds(k)), names[k]) << k;
    }
    EXPECT_EQ(kind_to_string(kinds::sweep_along_curve), "sweep_along_curve");
    EXPECT_EQ(static_cast<int>(kinds::style), 32);
}

TEST(kinds, names_are_returned_by_reference_to_one_table) {
    EXPECT_EQ(&kind_to_string(kinds::loop), &kind_to_string(kinds::loop));
    // Addresses are compared, so a fresh copy per call would fail. The number 3 and kinds::line
    // select the same entry: matrix4 is 0, point3 1, direction3 2.
    EXPECT_EQ(&kind_to_string(kinds(3)), &kind_to_string(kinds::line));
}

TEST(kinds, a_value_outside_the_enumeration_is_unknown) {
    // -1 and 33 lie just outside the valid range, as style is 32. They must yield a name instead
    // of a read past the table.
    for (const int k : {-1, 33, 34, 1000}) {
        EXPECT_EQ(kind_to_string(kinds(k)), "unknown") << k;
    }
}

TEST(kinds, every_class_reports_its_kind) {
    const auto pw = make<piecewise_function>(0.0, piecewise_function::spans_type{});
    // The pairs hold base pointers, so kind() is answered by the dynamic type of the object.
    const std::pair<std::shared_ptr<item>, kinds> table[] = {
        {make<matrix4>(), kinds::matrix4},
        {make<point3>(), kinds::point3},
        {make<direction3>(), kinds::direction3},
        {make<line>(), kinds::line},
        {make<circle>(), kinds::circle},
        {make<ellipse>(), kinds::ellipse},
        {make<bspline_curve>(), kinds::bspline_curve},
        {make<offset_curve>(), kinds::offset_curve},
        {make<plane>(), kinds::plane},
        {make<cylinder>(), kinds::cylinder},
        {make<sphere>(), kinds::sphere},
        {make<torus>(), kinds::torus},
        {make<bspline_surface>(), kinds::bspline_surface},
        {make<edge>(), kinds::edge},
        {make<loop>(), kinds::loop},
        {make<face>(), kinds::face},
        {make<shell>(), kinds::shell},
        {make<solid>(), kinds::solid},
        {make<loft>(), kinds::loft},
        {make<extrusion>(), kinds::extrusion},
        {make<revolve>(), kinds::revolve},
        {make<sweep_along_curve>(), kinds::sweep_along_curve},
        {make<node>(), kinds::node},
        {make<collection>(), kinds::collection},
        {make<boolean_result>(), kinds::boolean_result},
        {make<functor_item>(1.0, nullptr, 0, 0), kinds::functor_item},
        {pw, kinds::piecewise_function},
        {make<gradient_function>(pw, pw), kinds::gradient_function},
        {make<cant_function>(make<gradient_function>(pw, pw), pw), kinds::cant_function},
        {make<offset_function>(pw, pw), kinds::offset_function},
        {make<colour>(), kinds::colour},
        {make<style>("s"), kinds::style},
    };
    for (const auto& [x, k] : table) {
        EXPECT_EQ(x->kind(), k) << kind_to_string(k);
    }
}
