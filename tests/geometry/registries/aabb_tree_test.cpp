// The test tree plug-in "aabb", filled from the geometry iterator over a generated file with the
// stand-in mapping and kernel, against boxes computed here from the elements' vertices.

#include "geometry/conversion/element_values.h"
#include "geometry/conversion/error_text.h"
#include "geometry/kernel/kernel_fixture.h"
#include "kestrum/element.h"
#include "kestrum/iterator.h"
#include "kestrum/mapping_registry.h"
#include "kestrum/schema.h"
#include "kestrum/taxonomy/values.h"
#include "kestrum/tree_registry.h"
#include "kestrum/triangulation.h"
#include "support/generated_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>

namespace kestrum::geom::test {
namespace {

// A file of walls, slabs, columns, beams and doors, written once per test program; empty when the
// generator cannot run. In IFC4: another test of this program makes a schema of its own under the
// name IFC4X3_ADD2.
const std::string& generated_file() { return kestrum::test::generated_model("--mb 0.3 --schema IFC4"); }

// The stand-in plug-ins, the schema plug-ins beside the libraries and the test trees.
search_folders conversion_folders() {
    return search_folders({test_plugins("standin"), KESTRUM_LIBRARY_DIR, test_plugins("trees")});
}

struct world_box {
    int product;
    tree::box bounds;
};

// The box of the element's vertices placed in the world; none without vertices.
std::optional<world_box> box_of(const element& e) {
    const auto& t = dynamic_cast<const triangulation_element&>(e);
    const std::vector<double>& v = t.geometry->verts;
    if (v.empty()) {
        return std::nullopt;
    }
    const Eigen::Matrix4d m = e.transformation.matrix ? e.transformation.matrix->ccomponents() : Eigen::Matrix4d::Identity();
    world_box b{static_cast<int>(e.product.id()), {}};
    for (std::size_t i = 0; i < v.size(); i += 3) {
        const Eigen::Vector3d p = m.block<3, 3>(0, 0) * Eigen::Vector3d(v[i], v[i + 1], v[i + 2]) + m.block<3, 1>(0, 3);
        for (int k = 0; k < 3; ++k) {
            b.bounds[0][k] = i == 0 ? p(k) : std::min(b.bounds[0][k], p(k));
            b.bounds[1][k] = i == 0 ? p(k) : std::max(b.bounds[1][k], p(k));
        }
    }
    return b;
}

std::vector<int> scan(const std::vector<world_box>& boxes, const tree::box& q, bool within) {
    std::vector<int> ids;
    for (const auto& [product, b] : boxes) {
        bool take = true;
        for (int k = 0; k < 3; ++k) {
            take = take && (within ? q[0][k] <= b[0][k] && b[1][k] <= q[1][k] : b[0][k] <= q[1][k] && q[0][k] <= b[1][k]);
        }
        if (take) {
            ids.push_back(product);
        }
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::vector<int> ids_of(const std::vector<express::base>& found) {
    std::vector<int> ids;
    for (const auto& instance : found) {
        ids.push_back(static_cast<int>(instance.id()));
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

class counting_tree : public tree {
public:
    std::string backend_name() const override { return "counting"; }
    void add_element(element* e) override { products.push_back(static_cast<int>(e->product.id())); }
    std::vector<int> products;
};

class bare_tree : public tree {
public:
    std::string backend_name() const override { return "x"; }
};

class aabb_tree : public ::testing::Test {
protected:
    void SetUp() override {
        if (generated_file().empty()) {
            GTEST_SKIP() << "the generator did not run";
        }
        file = std::make_unique<kestrum::file>(generated_file(), filetype::spf, true, log);
        ASSERT_EQ(file->status, 0);
        // The iterator takes the process-wide mapping of the schema, which other tests of this
        // program may have bound to a test mapping: the stand-in's replaces it.
        ASSERT_TRUE(impl::load_mapping_plugin(impl::mapping_registry_instance(), file->schema()->name()));
    }

    std::unique_ptr<iterator> converting() {
        return std::make_unique<iterator>(file.get(), settings(), "polyhedral", 1, log);
    }

    // Every element of the file, converted once more.
    std::vector<std::unique_ptr<element>> elements() { return drain(*converting()); }

    const search_folders folders = conversion_folders();
    buffered_logger log;
    std::unique_ptr<kestrum::file> file;
};

TEST_F(aabb_tree, every_element_reaches_the_backend_once) {
    std::vector<int> expected;
    for (const auto& e : elements()) {
        expected.push_back(static_cast<int>(e->product.id()));
    }
    ASSERT_GT(expected.size(), 20u);
    counting_tree counting;
    auto it = converting();
    counting.add_file(*it);
    EXPECT_EQ(counting.products, expected);

    bare_tree bare;
    EXPECT_EQ(error_text([&] { bare.add_file(*converting()); }), "Tree backend 'x' does not support add_element()");
}

TEST_F(aabb_tree, box_and_point_selections_match_a_scan_of_the_elements) {
    std::vector<world_box> boxes;
    for (const auto& e : elements()) {
        if (const auto b = box_of(*e)) {
            boxes.push_back(*b);
        }
    }
    ASSERT_GT(boxes.size(), 20u);
    auto aabb = trees::construct("aabb");
    EXPECT_EQ(aabb->backend_name(), "aabb");
    aabb->add_file(*converting());

    tree::box all = boxes.front().bounds;
    for (const auto& [product, b] : boxes) {
        for (int k = 0; k < 3; ++k) {
            all[0][k] = std::min(all[0][k], b[0][k]);
            all[1][k] = std::max(all[1][k], b[1][k]);
        }
    }
    std::mt19937 random(27);
    const auto within_all = [&](int k, double margin) {
        const double extent = all[1][k] - all[0][k];
        return std::uniform_real_distribution<double>(all[0][k] - margin * extent, all[1][k] + margin * extent)(random);
    };
    std::size_t hits = 0;
    for (int i = 0; i < 300; ++i) {
        tree::box q;
        for (int k = 0; k < 3; ++k) {
            const double a = within_all(k, 0.1);
            const double b = within_all(k, 0.1);
            q[0][k] = std::min(a, b);
            q[1][k] = std::max(a, b);
        }
        for (const bool within : {false, true}) {
            const auto expected = scan(boxes, q, within);
            EXPECT_EQ(ids_of(aabb->select_box(q, within)), expected) << i;
            hits += expected.size();
        }
        const tree::point p{within_all(0, 0.0), within_all(1, 0.0), within_all(2, 0.0)};
        const double extend = std::uniform_real_distribution<double>(0.0, 1.0)(random);
        EXPECT_EQ(ids_of(aabb->select(p, extend)),
                  scan(boxes, {tree::point{p[0] - extend, p[1] - extend, p[2] - extend},
                               tree::point{p[0] + extend, p[1] + extend, p[2] + extend}},
                       false));
    }
    EXPECT_GT(hits, 300u);
    EXPECT_EQ(error_text([&] { aabb->select_ray({0, 0, 0}, {1, 0, 0}, 1.0); }),
              "Tree backend 'aabb' does not support select_ray()");
}

} // namespace
} // namespace kestrum::geom::test
