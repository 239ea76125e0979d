/*
 * Checks a triangulation handed over by a test, first the basic sizes that later steps divide by
 * and then the indices and the optional buffers.
 */
#pragma once

#include "kestrum/triangulation.h"

#include <gtest/gtest.h>

#include <vector>

namespace kestrum::geom::test {

// Checks that the buffers of a mesh agree with each other: sizes match the vertex, triangle and
// edge counts and every index points at something that exists.
inline void expect_consistent_mesh(const triangulation& t) {
    // ASSERT leaves this function at the first failure, as the counts below would be meaningless;
    // the calling test itself goes on.
    ASSERT_EQ(t.verts.size() % 3, 0u);
    ASSERT_EQ(t.offset.size(), 3u);
    const int vertices = static_cast<int>(t.verts.size() / 3);
    // EXPECT lets the loops continue, so one run reports every bad index.
    const auto expect_vertex = [&](int i) { EXPECT_TRUE(i >= 0 && i < vertices) << "vertex index " << i; };
    ASSERT_EQ(t.triangles.size() % 3, 0u);
    ASSERT_EQ(t.edges.size() % 2, 0u);
    for (int i : t.triangles) {
        expect_vertex(i);
    }
    for (int i : t.edges) {
        expect_vertex(i);
    }
    for (const auto& polygon : t.polygons) {
        for (int i : polygon) {
            expect_vertex(i);
        }
    }
    for (const auto& face : t.polygons_with_holes) {
        for (const auto& boundary : face) {
            for (int i : boundary) {
                expect_vertex(i);
            }
        }
    }
    // Normals, uvs, materials and items may be missing altogether, but a buffer that is present
    // has to be complete. For 4 vertices that is 12 normal values and 8 uv values.
    if (!t.normals.empty()) {
        EXPECT_EQ(t.normals.size(), t.verts.size());
    }
    if (!t.uvs.empty()) {
        EXPECT_EQ(t.uvs.size(), 2u * static_cast<unsigned>(vertices));
    }
    const std::size_t triangle_count = t.triangles.size() / 3;
    if (!t.triangle_materials.empty()) {
        EXPECT_EQ(t.triangle_materials.size(), triangle_count);
    }
    for (int m : t.triangle_materials) {
        // -1 is accepted as an index and stands for a triangle without a material.
        EXPECT_TRUE(m >= -1 && m < static_cast<int>(t.materials.size())) << "material index " << m;
    }
    if (!t.triangle_items.empty()) {
        EXPECT_EQ(t.triangle_items.size(), triangle_count);
    }
    if (!t.edge_items.empty()) {
        EXPECT_EQ(t.edge_items.size(), t.edges.size() / 2);
    }
    // Compares each material with those before it, so every pair is looked at once.
    for (std::size_t i = 0; i < t.materials.size(); ++i) {
        EXPECT_NE(t.materials[i], nullptr);
        for (std::size_t j = 0; j < i; ++j) {
            EXPECT_NE(t.materials[i], t.materials[j]) << "material repeated";
        }
    }
}

} // namespace kestrum::geom::test
