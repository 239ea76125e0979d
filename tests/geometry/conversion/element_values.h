#pragma once

// The elements of an iterator, and what they and the messages of a conversion are whatever thread
// made them: for comparing runs on different thread counts.

#include "kestrum/element.h"
#include "kestrum/iterator.h"
#include "kestrum/taxonomy/values.h"
#include "kestrum/triangulation.h"

#include "geometry/kernel/kernel_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kestrum::geom::test {

// An element's placement, buffers and materials; the doubles as bit patterns, so that equal means
// the same bits (signed zeros and unset NaNs included).
struct element_value {
    std::vector<std::uint64_t> placement;
    std::vector<std::uint64_t> verts;
    std::vector<std::uint64_t> normals;
    std::vector<std::uint64_t> uvs;
    std::vector<std::uint64_t> offset;
    std::vector<int> triangles;
    std::vector<int> edges;
    std::vector<std::vector<int>> polygons;
    std::vector<std::vector<std::vector<int>>> polygons_with_holes;
    std::vector<int> triangle_materials;
    std::vector<int> triangle_items;
    std::vector<int> edge_items;
    std::vector<std::string> material_names;
    std::vector<std::uint64_t> material_values;
    bool operator==(const element_value&) const = default;
};

// Every element of an iterator, in the order handed out.
inline std::vector<std::unique_ptr<element>> drain(iterator& it) {
    std::vector<std::unique_ptr<element>> all;
    if (!it.initialize()) {
        return all;
    }
    do {
        all.push_back(it.get());
    } while (!it.next().expired());
    return all;
}

// Elements by (product id, unique id).
using element_set = std::map<std::pair<int, std::string>, element_value>;

inline void append_bits(std::vector<std::uint64_t>& out, const double* values, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(std::bit_cast<std::uint64_t>(values[i]));
    }
}

inline std::vector<std::uint64_t> bits(const std::vector<double>& values) {
    std::vector<std::uint64_t> out;
    append_bits(out, values.data(), values.size());
    return out;
}

// The colours (with whether each is set), specularity, transparency and choice of colour of a style.
inline void append_style(std::vector<std::uint64_t>& out, const taxonomy::style& s) {
    for (const taxonomy::colour* c : {&s.diffuse, &s.surface, &s.specular}) {
        out.push_back(c->components_ ? 1 : 0);
        append_bits(out, c->ccomponents().data(), 3);
    }
    append_bits(out, &s.specularity, 1);
    append_bits(out, &s.transparency, 1);
    out.push_back(s.use_surface ? 1 : 0);
}

inline element_set values(const std::vector<std::unique_ptr<element>>& elements) {
    element_set found;
    for (const auto& e : elements) {
        const auto& t = dynamic_cast<const triangulation_element&>(*e);
        const triangulation& g = *t.geometry;
        element_value v{{},
                        bits(g.verts),
                        bits(g.normals),
                        bits(g.uvs),
                        bits(g.offset),
                        g.triangles,
                        g.edges,
                        g.polygons,
                        g.polygons_with_holes,
                        g.triangle_materials,
                        g.triangle_items,
                        g.edge_items,
                        {},
                        {}};
        const Eigen::Matrix4d placement =
            t.transformation.matrix ? t.transformation.matrix->ccomponents() : Eigen::Matrix4d::Identity();
        append_bits(v.placement, placement.data(), 16);
        for (const auto& m : g.materials) {
            v.material_names.push_back(m->name);
            append_style(v.material_values, *m);
        }
        EXPECT_TRUE(found.emplace(std::make_pair(e->id, e->unique_id), std::move(v)).second)
            << "element repeated: #" << e->id << " " << e->unique_id;
    }
    return found;
}

// Equal element sets; on a difference, names the first few elements that differ.
inline void expect_same_elements(const element_set& a, const element_set& b) {
    EXPECT_EQ(a.size(), b.size());
    int reported = 0;
    for (const auto& [key, value] : a) {
        const auto other = b.find(key);
        if ((other == b.end() || !(other->second == value)) && reported++ < 5) {
            ADD_FAILURE() << "#" << key.first << " " << key.second
                          << (other == b.end() ? " is missing from the second run" : " differs");
        }
    }
}

// Every logged line but the timings (SYS028), sorted.
inline std::vector<std::string> log_lines(const kestrum::logger& log) {
    std::vector<std::string> lines;
    for (const auto& m : messages(log)) {
        if (m.code != "SYS028") {
            lines.push_back(m.code + " " + m.text + " " + m.instance);
        }
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

} // namespace kestrum::geom::test
