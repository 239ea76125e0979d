#pragma once

// The stand-in IFC mapping and the polyhedral kernel, loaded as plug-ins through registries of the
// test's own, and the measures of the meshes they make.

#include "geometry/conversion/element_values.h"
#include "geometry/kernel/kernel_fixture.h"
#include "kestrum/abstract_mapping.h"
#include "kestrum/element.h"
#include "kestrum/file.h"
#include "kestrum/iterator.h"
#include "kestrum/kernel_registry.h"
#include "kestrum/logger.h"
#include "kestrum/mapping_registry.h"
#include "kestrum/plugin.h"
#include "kestrum/schema.h"
#include "kestrum/settings.h"
#include "kestrum/taxonomy.h"
#include "kestrum/triangulation.h"
#include "support/temp_directory.h"

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace kestrum::geom::test {

// One model with the stand-in mapping of its schema and a polyhedral kernel.
class standin_model {
    // First in, last out: the registries keep the plug-ins loaded while anything they made lives.
    search_folders folders_{{test_plugins("standin"), KESTRUM_LIBRARY_DIR}};
    std::string text_;
    impl::mapping_registry mappings_;
    kernels::kernel_registry kernels_;

public:
    // Reads STEP text, or the file at `path` when `is_path`.
    explicit standin_model(const std::string& text_or_path, bool is_path = false, const geom::settings& s = {})
        : settings(s) {
        if (is_path) {
            file = std::make_unique<kestrum::file>(text_or_path, filetype::spf, true, log);
        } else {
            text_ = text_or_path;
            file = std::make_unique<kestrum::file>(text_.data(), static_cast<int>(text_.size()), log);
        }
        mapping.reset(mappings_.construct(file.get(), settings, log));
        kernels::load_kernel_plugin(kernels_, "polyhedral");
        kernel = kernels_.create("polyhedral", file.get(), settings, log);
    }

    express::base instance(int id) { return file->instance_by_id(id); }

    // The product's Body representation converted and placed where the product stands.
    std::vector<conversion_result> convert(const express::base& product, const express::base& representation) {
        std::vector<conversion_result> results;
        if (!kernel->convert(mapping->map(representation), results)) {
            return {};
        }
        const auto placed = taxonomy::cast<taxonomy::geom_item>(mapping->map(product));
        for (auto& r : results) {
            r.prepend(placed->matrix);
        }
        return results;
    }

    // Every result triangulated into one mesh, in world coordinates.
    std::unique_ptr<triangulation> mesh(const std::vector<conversion_result>& results) {
        auto t = std::make_unique<triangulation>(settings, "", "");
        for (const auto& r : results) {
            r.shape->triangulate_into(settings, *r.placement, t.get(), r.item_id, -1, log);
        }
        return t;
    }

    geom::settings settings;
    buffered_logger log;
    std::unique_ptr<kestrum::file> file;
    std::unique_ptr<abstract_mapping> mapping;
    std::unique_ptr<kernels::abstract_kernel> kernel;
};

// Every element of a model, converted by the iterator on `threads` threads with the stand-in
// plug-ins.
inline std::vector<std::unique_ptr<element>> iterate(const std::string& text, kestrum::logger& log,
                                                     const geom::settings& s = {}, int threads = 1) {
    const search_folders folders{{test_plugins("standin"), KESTRUM_LIBRARY_DIR}};
    const kestrum::test::temp_directory folder;
    buffered_logger file_log;
    kestrum::file file(folder.write("model.ifc", text).string(), filetype::spf, true, file_log);
    // Other tests of this program may have bound a test mapping to the schema.
    EXPECT_TRUE(impl::load_mapping_plugin(impl::mapping_registry_instance(), file.schema()->name()));
    iterator it(&file, s, "polyhedral", threads, log);
    return drain(it);
}

struct mesh_measures {
    double volume = 0.0;
    Eigen::Vector3d lo = Eigen::Vector3d::Constant(0.0);
    Eigen::Vector3d hi = Eigen::Vector3d::Constant(0.0);
    // Every edge of the vertices welded by position is run through once in each direction.
    bool closed = true;
    std::size_t triangles = 0;
    // The triangles' summed area: where triangles overlap, more than the surface's.
    double area = 0.0;
};

// The measures of a mesh whose vertices `placement` puts in the world: the box is the world's, the
// volume is taken before placing, where the numbers are smaller.
inline mesh_measures measure(const triangulation& t, const Eigen::Matrix4d& placement = Eigen::Matrix4d::Identity()) {
    mesh_measures m;
    std::map<std::tuple<double, double, double>, int> welded;
    std::vector<int> id(t.verts.size() / 3);
    for (std::size_t i = 0; i < id.size(); ++i) {
        const Eigen::Vector3d p(t.verts[3 * i], t.verts[3 * i + 1], t.verts[3 * i + 2]);
        id[i] = welded.emplace(std::tuple{p.x(), p.y(), p.z()}, static_cast<int>(welded.size())).first->second;
        const Eigen::Vector3d w = placement.topLeftCorner<3, 3>() * p + placement.topRightCorner<3, 1>();
        m.lo = i == 0 ? w : m.lo.cwiseMin(w);
        m.hi = i == 0 ? w : m.hi.cwiseMax(w);
    }
    std::map<std::pair<int, int>, int> directed;
    for (std::size_t k = 0; k + 2 < t.triangles.size(); k += 3) {
        std::array<Eigen::Vector3d, 3> p;
        for (int j = 0; j < 3; ++j) {
            const auto v = static_cast<std::size_t>(t.triangles[k + j]);
            p[j] = Eigen::Vector3d(t.verts[3 * v], t.verts[3 * v + 1], t.verts[3 * v + 2]);
            const auto w = static_cast<std::size_t>(t.triangles[k + (j + 1) % 3]);
            ++directed[{id[v], id[w]}];
        }
        m.volume += p[0].dot(p[1].cross(p[2])) / 6.0;
        m.area += (p[1] - p[0]).cross(p[2] - p[0]).norm() / 2.0;
        ++m.triangles;
    }
    for (const auto& [edge, count] : directed) {
        const auto back = directed.find({edge.second, edge.first});
        if (count != 1 || back == directed.end() || back->second != 1) {
            m.closed = false;
        }
    }
    return m;
}

// Within 1e-6 of the expected value relative to it, or absolutely for values below 1.
inline void expect_relative(double actual, double expected, const std::string& what) {
    EXPECT_NEAR(actual, expected, 1e-6 * std::max(1.0, std::abs(expected))) << what;
}

inline void expect_box(const mesh_measures& m, const Eigen::Vector3d& lo, const Eigen::Vector3d& hi,
                       const std::string& what) {
    for (int k = 0; k < 3; ++k) {
        expect_relative(m.lo[k], lo[k], what + " box low " + std::to_string(k));
        expect_relative(m.hi[k], hi[k], what + " box high " + std::to_string(k));
    }
}

// A closed mesh of that volume and box.
inline void expect_solid(const mesh_measures& m, double volume, const Eigen::Vector3d& lo, const Eigen::Vector3d& hi,
                         const std::string& what) {
    EXPECT_TRUE(m.closed) << what;
    expect_relative(m.volume, volume, what + " volume");
    expect_box(m, lo, hi, what);
}

} // namespace kestrum::geom::test
