// Models written by ../shared/tools/gen_ifc.py, converted by the iterator with the stand-in mapping
// and the polyhedral kernel: every element has the shape its IFC parameters describe, and one and
// eight threads give the same elements, messages and OBJ text.

#include "geometry/conversion/element_values.h"
#include "geometry/standin/standin_fixture.h"
#include "kestrum/element.h"
#include "kestrum/geometry_serializer_registry.h"
#include "kestrum/iterator.h"
#include "kestrum/mapping_registry.h"
#include "kestrum/schema.h"
#include "support/generated_model.h"
#include "support/temp_directory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace kestrum::geom::test {
namespace {

// A generated model opened with the stand-in mapping bound to its schema.
class model_with_standins {
    search_folders folders_{{test_plugins("standin"), KESTRUM_LIBRARY_DIR, test_plugins("serializers")}};
    buffered_logger file_log_;

public:
    explicit model_with_standins(const std::string& path) : file(path, filetype::spf, true, file_log_) {
        EXPECT_EQ(file.status, 0);
        // The iterator takes the process-wide mapping of the schema, which other tests of this
        // program may have bound to a test mapping: the stand-in's replaces it.
        EXPECT_TRUE(impl::load_mapping_plugin(impl::mapping_registry_instance(), file.schema()->name()));
    }

    // Every element, converted on `threads` threads with messages to `log`.
    std::vector<std::unique_ptr<element>> convert(int threads, kestrum::logger& log, const settings& s = {}) {
        iterator it(&file, s, "polyhedral", threads, log);
        return drain(it);
    }

    kestrum::file file;
};

// What follows reads the model on its own, not through the mapping, so that the shapes expected
// owe nothing to the code under test.

Eigen::Vector3d generated_model_coordinates(const express::entity& e, const char* attribute) {
    const auto v = e.get_value<std::vector<double>>(attribute);
    return {v.at(0), v.at(1), v.size() > 2 ? v[2] : 0.0};
}

Eigen::Vector3d transformed(const Eigen::Matrix4d& m, const Eigen::Vector3d& p) {
    return m.topLeftCorner<3, 3>() * p + m.topRightCorner<3, 1>();
}

// The frame of an IfcAxis2Placement3D or 2D: z its axis, x its reference direction made square to z.
Eigen::Matrix4d axes(const express::entity& placement) {
    const auto given = [&](const char* attribute, const Eigen::Vector3d& otherwise) -> Eigen::Vector3d {
        const express::entity d = placement.get_value<express::base>(attribute, express::base());
        return d.expired() ? otherwise : generated_model_coordinates(d, "DirectionRatios").normalized();
    };
    const bool flat = placement.declaration()->name() == "IfcAxis2Placement2D";
    const Eigen::Vector3d z = flat ? Eigen::Vector3d::UnitZ() : given("Axis", Eigen::Vector3d::UnitZ());
    Eigen::Vector3d x = given("RefDirection", Eigen::Vector3d::UnitX());
    x = (x - x.dot(z) * z).normalized();
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.block<3, 1>(0, 0) = x;
    m.block<3, 1>(0, 1) = z.cross(x);
    m.block<3, 1>(0, 2) = z;
    m.block<3, 1>(0, 3) = generated_model_coordinates(placement.get_value<express::base>("Location"), "Coordinates");
    return m;
}

// The product's placement in the world, through its chain of local placements.
Eigen::Matrix4d world_placement(const express::entity& product) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    for (express::base at = product.get_value<express::base>("ObjectPlacement"); !at.expired();) {
        const express::entity local = at;
        m = axes(local.get_value<express::base>("RelativePlacement")) * m;
        at = local.get_value<express::base>("PlacementRelTo", express::base());
    }
    return m;
}

express::entity body_item(const express::entity& product) {
    const express::entity shape = product.get_value<express::base>("Representation");
    for (const express::entity r : shape.get_value<std::vector<express::base>>("Representations")) {
        if (r.get_value<std::string>("RepresentationIdentifier") == "Body") {
            return r.get_value<std::vector<express::base>>("Items").at(0);
        }
    }
    return express::base();
}

struct expected_shape {
    // What the shape is made of: the profile's entity, or the face set's.
    std::string kind;
    std::vector<Eigen::Vector3d> corners;
    // Solids only.
    std::optional<double> volume;
};

// The outline of a rectangle or polyline profile, in order round it.
std::vector<Eigen::Vector3d> outline(const express::entity& profile) {
    std::vector<Eigen::Vector3d> points;
    if (profile.declaration()->name() == "IfcRectangleProfileDef") {
        const Eigen::Matrix4d at = axes(profile.get_value<express::base>("Position"));
        const double x = profile.get_value<double>("XDim") / 2.0;
        const double y = profile.get_value<double>("YDim") / 2.0;
        for (const Eigen::Vector3d& corner : {Eigen::Vector3d(-x, -y, 0), Eigen::Vector3d(x, -y, 0),
                                             Eigen::Vector3d(x, y, 0), Eigen::Vector3d(-x, y, 0)}) {
            points.push_back(transformed(at, corner));
        }
        return points;
    }
    const express::entity curve = profile.get_value<express::base>("OuterCurve");
    for (const express::entity p : curve.get_value<std::vector<express::base>>("Points")) {
        points.push_back(generated_model_coordinates(p, "Coordinates"));
    }
    points.pop_back();  // the polyline ends where it starts
    return points;
}

expected_shape extrusion(const express::entity& solid, const Eigen::Matrix4d& world) {
    const express::entity profile = solid.get_value<express::base>("SweptArea");
    const std::vector<Eigen::Vector3d> points = outline(profile);
    double twice_area = 0.0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const Eigen::Vector3d& next = points[(i + 1) % points.size()];
        twice_area += points[i].x() * next.y() - next.x() * points[i].y();
    }
    const Eigen::Vector3d direction =
        generated_model_coordinates(solid.get_value<express::base>("ExtrudedDirection"), "DirectionRatios").normalized();
    const double depth = solid.get_value<double>("Depth");
    const Eigen::Matrix4d placed = world * axes(solid.get_value<express::base>("Position"));
    expected_shape s{profile.declaration()->name(), {}, std::abs(twice_area) / 2.0 * depth * std::abs(direction.z())};
    for (const Eigen::Vector3d& p : points) {
        s.corners.push_back(transformed(placed, p));
        s.corners.push_back(transformed(placed, p + depth * direction));
    }
    return s;
}

// An open sheet: its box alone.
expected_shape face_set(const express::entity& set, const Eigen::Matrix4d& world) {
    const express::entity list = set.get_value<express::base>("Coordinates");
    expected_shape s{set.declaration()->name(), {}, std::nullopt};
    for (const auto& p : list.get_value<std::vector<std::vector<double>>>("CoordList")) {
        s.corners.push_back(transformed(world, Eigen::Vector3d(p.at(0), p.at(1), p.at(2))));
    }
    return s;
}

TEST(standin_generated, every_element_has_the_volume_and_box_of_its_parameters) {
    const std::string& path = kestrum::test::generated_model("--mb 0.3");
    if (path.empty()) {
        GTEST_SKIP() << "the generator did not run";
    }
    model_with_standins model(path);
    buffered_logger log;
    const auto elements = model.convert(1, log);
    std::size_t products = 0;
    for (const char* kind : {"IfcWall", "IfcSlab", "IfcColumn", "IfcBeam", "IfcDoor"}) {
        products += model.file.instances_by_type(kind).size();
    }
    EXPECT_EQ(elements.size(), products);
    // The model is in millimetres; the mapping gives metres.
    const double metres = model.file.get_unit("LENGTHUNIT").second;
    std::map<std::string, int> checked;
    for (const auto& e : elements) {
        const express::entity product = e->product;
        const express::entity item = body_item(product);
        const Eigen::Matrix4d world = world_placement(product);
        expected_shape s =
            item.declaration()->name() == "IfcExtrudedAreaSolid" ? extrusion(item, world) : face_set(item, world);
        for (Eigen::Vector3d& p : s.corners) {
            p *= metres;
        }
        if (s.volume) {
            *s.volume *= metres * metres * metres;
        }
        Eigen::Vector3d lo = s.corners.at(0);
        Eigen::Vector3d hi = lo;
        for (const Eigen::Vector3d& p : s.corners) {
            lo = lo.cwiseMin(p);
            hi = hi.cwiseMax(p);
        }
        const auto& t = dynamic_cast<const triangulation_element&>(*e);
        const mesh_measures m = measure(
            *t.geometry, t.transformation.matrix ? t.transformation.matrix->ccomponents() : Eigen::Matrix4d::Identity());
        const std::string what = "#" + std::to_string(e->id) + " of " + s.kind;
        if (s.volume) {
            expect_solid(m, *s.volume, lo, hi, what);
        } else {
            expect_box(m, lo, hi, what);
        }
        ++checked[s.kind];
    }
    for (const char* kind : {"IfcRectangleProfileDef", "IfcArbitraryClosedProfileDef", "IfcTriangulatedFaceSet"}) {
        EXPECT_GT(checked[kind], 0) << kind;
    }
}

// One conversion: its elements, its messages, and its OBJ text as kestrum_geom writes it with the
// OBJ serializer, elements in ascending (product id, unique id).
struct conversion_outcome {
    element_set elements;
    std::vector<std::string> log;
    std::string obj;
};

conversion_outcome convert_and_write(model_with_standins& model, int threads, const settings& s,
                                     const std::filesystem::path& obj) {
    buffered_logger log;
    auto elements = model.convert(threads, log, s);
    conversion_outcome outcome{values(elements), log_lines(log), {}};
    std::sort(elements.begin(), elements.end(), [](const auto& a, const auto& b) {
        return std::tie(a->id, a->unique_id) < std::tie(b->id, b->unique_id);
    });
    const auto& registry = serializers::geometry_serializer_registry_instance();
    serializers::geometry_serializer_context context;
    context.output = obj;
    registry.configure(".obj", context);
    const auto writer = registry.create(".obj", context);
    for (const auto& e : elements) {
        writer->write(*e);
    }
    writer->finalize();
    std::ifstream in(obj, std::ios::binary);
    outcome.obj.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return outcome;
}

TEST(standin_generated, one_and_eight_threads_give_the_same_elements_messages_and_obj) {
    const std::string& path = kestrum::test::generated_model("--mb 5");
    if (path.empty()) {
        GTEST_SKIP() << "the generator did not run";
    }
    // Without shape caching, so that the messages of a shape do not depend on which of its
    // products came first.
    settings uncached;
    uncached.get<settings_detail::CacheShapes>().value = false;
    const kestrum::test::temp_directory folder;
    model_with_standins model(path);
    const conversion_outcome one = convert_and_write(model, 1, uncached, folder.path() / "one.obj");
    const conversion_outcome eight = convert_and_write(model, 8, uncached, folder.path() / "eight.obj");
    EXPECT_GT(one.elements.size(), 1000u);
    expect_same_elements(one.elements, eight.elements);
    EXPECT_EQ(one.log, eight.log);
    EXPECT_FALSE(one.obj.empty());
    EXPECT_TRUE(one.obj == eight.obj) << "the OBJ texts differ";
}

} // namespace
} // namespace kestrum::geom::test
