/*
 * Exercises the native payload: joining its results into a compound, measuring them and picking
 * single items. The fixture builds payloads from results of recording shapes, each with points and
 * an optional placement, so a test can read back where the points ended up and what arguments the
 * shapes were given. Several checks pin down what a payload without results answers, which differs
 * from one measurement to another.
 */
#include "kestrum/native.h"

#include "geometry/conversion/error_text.h"
#include "geometry/conversion/payload_fixture.h"

#include <gtest/gtest.h>

namespace kestrum::geom {
namespace {

using namespace settings_detail;
using test::quarter_turn_about_z;
using test::recording_shape;
using test::translation;

class native_payload : public test::payload_fixture {};

TEST_F(native_payload, a_compound_of_every_result_owns_its_parts) {
    const native n = payload({unit_triangle(), result({{0, 0, 0}, {2, 0, 0}, {0, 2, 0}}, translation(5, 0, 0))});
    const std::unique_ptr<conversion_result_shape> compound(n.as_compound(true));
    const auto& points = dynamic_cast<const recording_shape&>(*compound).points;
    ASSERT_EQ(points.size(), 6u);
    // Points 3 to 5 belong to the second result, whose corner (2, 0, 0) is moved by its placement
    // to x = 2 + 5 = 7.
    EXPECT_EQ(points[4], Eigen::Vector3d(7, 0, 0));
    // The compound, the two results' shapes and nothing else.
    EXPECT_EQ(recording_shape::live, 3);
}

TEST_F(native_payload, a_compound_in_file_units) {
    settings s;
    s.get<LengthUnit>().value = 0.001;
    const auto x_of_corner = [&](const settings& with, bool kernel_units) {
        const native n = payload({unit_triangle()}, with);
        const std::unique_ptr<conversion_result_shape> compound(n.as_compound(kernel_units));
        return dynamic_cast<const recording_shape&>(*compound).points[1].x();
    };
    EXPECT_EQ(x_of_corner(s, false), 1.0);
    s.get<ConvertBackUnits>().value = true;
    // Lengths are divided by the unit, 1 / 0.001 = 1000, only if ConvertBackUnits is set and the
    // caller does not ask for kernel units.
    EXPECT_EQ(x_of_corner(s, false), 1000.0);
    EXPECT_EQ(x_of_corner(s, true), 1.0);
}

TEST_F(native_payload, measuring) {
    const native n = payload({unit_triangle(), result({{0, 0, 0}, {2, 0, 0}, {0, 2, 0}})});
    double area = -1;
    EXPECT_TRUE(n.calculate_surface_area(area));
    // The triangles have areas of 1 * 1 / 2 = 0.5 and 2 * 2 / 2 = 2.
    EXPECT_EQ(area, 2.5);
    double volume = -1;
    EXPECT_TRUE(n.calculate_volume(volume));
    EXPECT_EQ(volume, 2);

    const native empty = payload({});
    // Failure still writes the output: the 2.5 from above becomes 0.
    EXPECT_FALSE(empty.calculate_surface_area(area));
    EXPECT_EQ(area, 0);
    EXPECT_FALSE(empty.calculate_volume(volume));
    EXPECT_EQ(volume, 0);
    EXPECT_EQ(empty.as_compound(false), nullptr);

    const native hollow = payload({result({})});
    // A result without points is not the same as no result: the measurement throws instead of
    // returning false.
    EXPECT_EQ(test::error_text([&] { hollow.calculate_volume(volume); }), "Empty opaque number");
}

TEST_F(native_payload, projected_areas_give_each_shape_the_frame_in_its_own_coordinates) {
    settings s;
    s.get<MesherLinearDeflection>().value = 0.25;
    const Eigen::Matrix4d placement = translation(1, 2, 3) * quarter_turn_about_z();
    const native n = payload({result({}, placement, nullptr, true), unit_triangle()}, s);
    Eigen::Matrix4d frame = translation(0, 0, 10);
    // Fills the rotation row by row with a quarter turn about x. It does not commute with the
    // placement's turn about z, so a product taken in the wrong order would be noticed.
    frame.block<3, 3>(0, 0) << 1, 0, 0, 0, 0, -1, 0, 1, 0;
    double a = -1;
    double b = -1;
    double c = -1;
    EXPECT_TRUE(n.calculate_projected_surface_area(taxonomy::make<taxonomy::matrix4>(frame), a, b, c));
    // The closed shape counts half.
    EXPECT_EQ(a, 1.5);
    EXPECT_EQ(b, 3);
    EXPECT_EQ(c, 4.5);
    ASSERT_EQ(record->frames.size(), 2u);
    // The shape measures in its own coordinates, so the frame is taken back through its placement;
    // the shape without one gets the frame unchanged.
    EXPECT_TRUE(record->frames[0].isApprox(placement.inverse() * frame));
    EXPECT_TRUE(record->frames[1].isApprox(frame));
    EXPECT_EQ(record->deflections, (std::vector<double>{0.25, 0.25}));

    double untouched = -1;
    // With no results this returns true and sets the sums to 0, whereas the surface area and the
    // volume return false.
    EXPECT_TRUE(payload({}).calculate_projected_surface_area(taxonomy::make<taxonomy::matrix4>(), a, b, untouched));
    EXPECT_EQ(untouched, 0);
    EXPECT_EQ(a, 0);
}

TEST_F(native_payload, single_items) {
    const native n = payload({unit_triangle(), result({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, translation(0, 0, 4))});
    // Valid indices are 0 and 1, so these are the nearest ones on either side.
    for (const int out_of_range : {-1, 2}) {
        EXPECT_EQ(n.item(out_of_range), nullptr);
        EXPECT_EQ(n.item_id(out_of_range), 0);
    }
    EXPECT_EQ(n.item_id(1), n.results[1].item_id);
    const std::unique_ptr<conversion_result_shape> second(n.item(1));
    // The item comes with its placement applied, so the corner at the origin is found at z = 4.
    // The caller owns the shape.
    EXPECT_EQ(dynamic_cast<const recording_shape&>(*second).points[0], Eigen::Vector3d(0, 0, 4));
}

} // namespace
} // namespace kestrum::geom
