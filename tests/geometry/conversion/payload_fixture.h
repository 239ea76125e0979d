/*
 * Provides a test fixture that makes conversion results and payloads from recording shapes, along
 * with two placement matrices to move them by. Shapes made by one fixture write to one shared
 * record, and the count of live shapes before and after a test exposes leaks.
 */
#pragma once

#include "kestrum/native.h"
#include "kestrum/taxonomy.h"

#include "geometry/conversion/recording_shape.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace kestrum::geom::test {

// Builds native payloads of recording shapes and checks that no shape outlives a test.
class payload_fixture : public ::testing::Test {
protected:
    void SetUp() override { live_before_ = recording_shape::live; }
    // The counter is shared by the whole process, so it is compared with its value at the start
    // and not with zero. This runs before the fixture's members are destroyed: a derived fixture
    // that keeps shapes in members must release them first.
    void TearDown() override { EXPECT_EQ(recording_shape::live, live_before_) << "kernel shapes leaked"; }

    // A result holding one triangle of the given points, placed by `placement`.
    conversion_result result(std::vector<Eigen::Vector3d> points, const Eigen::Matrix4d& placement = Eigen::Matrix4d::Identity(),
                             std::shared_ptr<taxonomy::style> style = nullptr, bool closed = false) {
        conversion_result r;
        r.item_id = next_item_id_++;
        r.placement = taxonomy::make<taxonomy::matrix4>(placement);
        // The shape takes the record as it is at this moment; resetting it to null beforehand
        // gives shapes that record nothing.
        r.shape = std::make_shared<recording_shape>(std::move(points), record, closed);
        r.style = std::move(style);
        return r;
    }

    conversion_result unit_triangle(std::shared_ptr<taxonomy::style> style = nullptr) {
        return result({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, Eigen::Matrix4d::Identity(), std::move(style));
    }

    native payload(std::vector<conversion_result> results, const settings& s = settings(),
                   const std::string& entity = "IfcWall") {
        native n(s, entity, "geometry-1");
        n.results = std::move(results);
        return n;
    }

    std::shared_ptr<shape_record> record = std::make_shared<shape_record>();

private:
    int live_before_ = 0;
    int next_item_id_ = 100;
};

inline Eigen::Matrix4d translation(double x, double y, double z) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.block<3, 1>(0, 3) = Eigen::Vector3d(x, y, z);
    return m;
}

inline Eigen::Matrix4d quarter_turn_about_z() {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    // Filled row by row: x (1, 0, 0) turns to (0, 1, 0), and y to (-1, 0, 0).
    m.block<3, 3>(0, 0) << 0, -1, 0, 1, 0, 0, 0, 0, 1;
    return m;
}

} // namespace kestrum::geom::test
