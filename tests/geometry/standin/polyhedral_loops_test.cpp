// How the polyhedral test kernel reads face loops: loops of plain straight edges are read from the
// edges' end points, point for point what loop::to_polygon gives, without making a point item per
// corner of every face.

#include "geometry/kernel/kernel_fixture.h"
#include "kestrum/abstract_kernel.h"
#include "kestrum/kernel_registry.h"
#include "kestrum/profile_helpers.h"
#include "kestrum/settings.h"
#include "kestrum/taxonomy.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrum::geom::test {
namespace {

using taxonomy::make;
using point_ptr = std::shared_ptr<taxonomy::point3>;

// Converts each face twice, once with plain edges and once with placed ones, and expects the same
// text from both routes. The helpers build loops either from a list of points or edge by edge,
// which allows gaps between neighbours. The fixture loads the plug-in, hands out kernels of a
// chosen precision and collects their messages in one logger. The later tests use it to count the
// identities a conversion takes and to read why a loop, face or shell was refused.
point_ptr corner(double x, double y, double z) { return make<taxonomy::point3>(Eigen::Vector3d(x, y, z)); }

// The edge keeps the pointers it is given, so two segments built from the same corner share one
// point item, while two corners with equal coordinates remain separate.
std::shared_ptr<taxonomy::edge> segment(const point_ptr& from, const point_ptr& to) {
    auto e = make<taxonomy::edge>();
    e->start = from;
    e->end = to;
    return e;
}

// Takes the edges as they are: it neither joins their ends nor sets the closed flag, so a test can
// leave gaps of any size.
std::shared_ptr<taxonomy::loop> loop_of(std::vector<std::shared_ptr<taxonomy::edge>> edges) {
    auto l = make<taxonomy::loop>();
    l->exterior = true;
    l->children = std::move(edges);
    return l;
}

// A face of one or more loops, built anew for each conversion.
using face_maker = std::function<std::shared_ptr<taxonomy::face>()>;

// A kernel must not outlive the fixture, which owns its registry and the logger it was created
// with. Kernels held by a test body meet this, as they go before the fixture does.
class polyhedral_loops : public ::testing::Test {
protected:
    // The search folders are a member and so are already set up when this body looks for the
    // plug-in.
    polyhedral_loops() { kernels::load_kernel_plugin(registry_, "polyhedral"); }

    // A kernel whose loops join and close within `precision`.
    std::unique_ptr<kernels::abstract_kernel> kernel(double precision = 1e-5) {
        geom::settings s;
        // Set on a fresh settings object each time, so one case's precision does not carry over to
        // the next kernel.
        s.get<settings_detail::Precision>().value = precision;
        return registry_.create("polyhedral", nullptr, s, log_);
    }

    // The shell of the face converted and written as text ("v" lines, then "f" lines).
    static std::string converted(kernels::abstract_kernel& k, const std::shared_ptr<taxonomy::face>& face) {
        auto shell = make<taxonomy::shell>();
        shell->children.push_back(face);
        std::vector<conversion_result> results;
        if (!k.convert(shell, results)) {
            // A refused conversion gives an empty text; the message saying why is in the log.
            return {};
        }
        std::string text;
        for (const auto& r : results) {
            r.shape->serialize(*r.placement, text);
        }
        return text;
    }

    // The identities the conversion of the shell takes from the item counter.
    static std::uint32_t identities_taken(kernels::abstract_kernel& k, const std::shared_ptr<taxonomy::shell>& shell) {
        std::vector<conversion_result> results;
        // The shell was built by the caller, so its own items are not counted. The counter is
        // shared by all items, so nothing else may make items between the two readings.
        const std::uint32_t before = taxonomy::item::counter_.load();
        EXPECT_TRUE(k.convert(shell, results));
        return taxonomy::item::counter_.load() - before;
    }

    // What the kernels reported.
    kestrum::logger& log() { return log_; }

private:
    // First in, last out: the registry keeps the plug-in loaded while its kernels live.
    search_folders folders_{{test_plugins("standin"), KESTRUM_LIBRARY_DIR}};
    kernels::kernel_registry registry_;
    buffered_logger log_;
};

// The same face with an identity placement on every edge: a placed edge is not plain, so its loop
// goes through loop::to_polygon, and an identity changes none of the test's coordinates.
std::shared_ptr<taxonomy::face> with_placed_edges(std::shared_ptr<taxonomy::face> face) {
    for (const auto& l : face->children) {
        for (const auto& e : l->children) {
            // Changes the face it was given, so a face meant for the plain route must not be
            // passed in here.
            e->matrix = make<taxonomy::matrix4>(Eigen::Matrix4d::Identity());
        }
    }
    return face;
}

// Keeps the loops in the order given and lets null pointers through, which the test of refusals
// relies on.
std::shared_ptr<taxonomy::face> face_of_loops(std::vector<std::shared_ptr<taxonomy::loop>> loops) {
    auto f = make<taxonomy::face>();
    f->children = std::move(loops);
    return f;
}

// The cases vary how a loop closes, how well its edges meet and what its edges carry.
TEST_F(polyhedral_loops, plain_loops_give_the_points_that_loop_polygons_give) {
    const double close_by = 1e-7; // within the default precision of 1e-5
    const struct {
        const char* name;
        face_maker make_face;
        // Cases that leave the precision out get 1e-5; only the one about exact distances sets its
        // own.
        double precision = 1e-5;
    } cases[] = {
        {"closed by its last edge",
         [] {
             // The last point is the first one again, the same item, so the loop closes without
             // the flag.
             const auto a = corner(0, 0, 0);
             return face_of_loops({polygon_from_points({a, corner(2, 0, 0), corner(2, 1, 0), corner(0, 1.5, 0), a}, true)});
         }},
        {"closed by its flag alone",
         [] {
             auto l = polygon_from_points({corner(0, 0, 0), corner(2, 0, 0), corner(2, 1, 0), corner(0, 1.5, 0)}, true);
             // Four points give three edges, and the flag stands for the fourth, from (0, 1.5, 0)
             // back to the start.
             l->closed = true;
             return face_of_loops({l});
         }},
        {"open",
         [] { return face_of_loops({polygon_from_points({corner(0, 0, 1), corner(3, 0, 1), corner(0, 2, 1)}, true)}); }},
        {"joints a little apart",
         [close_by] {
             const auto a = corner(0, 0, 0);
             const auto b = corner(1, 0, 0);
             const auto c = corner(1, 1, 0);
             // Both joints and the closing are 1e-7 apart, a hundredth of the precision, and no
             // two edges share a point item.
             return face_of_loops({loop_of({segment(a, b), segment(corner(1 + close_by, 0, 0), c),
                                      segment(corner(1, 1 + close_by, 0), corner(close_by, 0, 0))})});
         }},
        {"joints far apart",
         [] {
             // Each gap is 0.5, which is 50000 times the precision, so these ends cannot count as
             // one point.
             return face_of_loops({loop_of({segment(corner(0, 0, 0), corner(1, 0, 0)), segment(corner(1.5, 0, 0), corner(1, 1, 0)),
                                      segment(corner(1, 1.5, 0), corner(0, 0.5, 0))})});
         }},
        {"closed by its flag, ending near its start",
         [close_by] {
             // The last corner is 1e-7 from the first while the flag also asks for closing, so
             // start and end nearly coincide.
             auto l = polygon_from_points({corner(0, 0, 0), corner(1, 0, 0), corner(0, 1, 0), corner(close_by, 0, 0)}, true);
             l->closed = true;
             return face_of_loops({l});
         }},
        {"edges on a line basis",
         [] {
             auto l = polygon_from_points({corner(0, 0, 0), corner(1, 0, 0), corner(0, 1, 0), corner(0, 0, 0)}, true);
             for (const auto& e : l->children) {
                 // The basis is a line, so the edge stays straight between its ends although the
                 // basis is no longer empty.
                 e->basis = make<taxonomy::line>();
             }
             return face_of_loops({l});
         }},
        {"a placed face with a hole",
         [] {
             const auto a = corner(0, 0, 0);
             auto outer = polygon_from_points({a, corner(4, 0, 0), corner(4, 4, 0), corner(0, 4, 0), a}, true);
             const auto h = corner(1, 1, 0);
             auto hole = polygon_from_points({h, corner(1, 2, 0), corner(2, 2, 0), corner(2, 1, 0), h}, false);
             // The hole comes first, so the outer loop has to be recognised by its flag and not by
             // its position.
             auto f = face_of_loops({hole, outer});
             Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
             // Turning about a slanted axis leaves hardly a round coordinate, so both routes must
             // apply the face's placement in the same way to give equal text.
             m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
             m.topRightCorner<3, 1>() = Eigen::Vector3d(10.25, -3.5, 7);
             f->matrix = make<taxonomy::matrix4>(m);
             return f;
         }},
        {"joints and ends exactly the precision apart",
         [] {
             // The joint from x = 2 to 2.5 and the end at y = 0.5 are both exactly 0.5 from their
             // neighbours. These numbers have exact binary forms, so the case falls on the limit
             // itself and tells "less than" from "at most".
             auto l = loop_of({segment(corner(0, 0, 0), corner(2, 0, 0)), segment(corner(2.5, 0, 0), corner(2, 2, 0)),
                               segment(corner(2, 2, 0), corner(0, 0.5, 0))});
             l->closed = true;
             return face_of_loops({l});
         },
         0.5},
        {"subdivided edges",
         [] {
             auto l = polygon_from_points({corner(0, 0, 0), corner(3, 0, 0), corner(0, 3, 0), corner(0, 0, 0)}, true);
             // Only the first edge asks for subdivision, so the loop mixes it with ordinary edges.
             l->children.front()->segments = 3;
             return face_of_loops({l});
         }},
    };
    for (const auto& c : cases) {
        const auto k = kernel(c.precision);
        const std::string plain = converted(*k, c.make_face());
        // Two refusals would both give an empty text and compare as equal, so the plain route must
        // first show at least one face.
        EXPECT_NE(plain.find("\nf "), std::string::npos) << c.name << ": " << plain;
        // make_face runs a second time here, so the placements go onto a new face with the same
        // coordinates.
        EXPECT_EQ(plain, converted(*k, with_placed_edges(c.make_face()))) << c.name;
    }
}

TEST_F(polyhedral_loops, mesh_faces_make_no_item_per_corner) {
    const auto mesh = [](int triangles) {
        auto shell = make<taxonomy::shell>();
        for (int k = 0; k < triangles; ++k) {
            const auto a = corner(k, 0, 0);
            // Each triangle has points of its own and lies one unit further along x, so nothing is
            // shared between faces.
            auto l = polygon_from_points({a, corner(k + 1, 0, 0), corner(k, 1, 0), a}, true);
            l->closed = true;
            auto f = make<taxonomy::face>();
            f->children.push_back(l);
            shell->children.push_back(f);
        }
        return shell;
    };
    const auto k = kernel();
    // The conversion may take some identities, but not more for more faces. One item per corner
    // would take 300 for the larger mesh against 3 for the smaller.
    EXPECT_EQ(identities_taken(*k, mesh(100)), identities_taken(*k, mesh(1)));
}

TEST_F(polyhedral_loops, plain_loops_beyond_the_ceiling_on_points_are_refused_as_loop_polygons_are) {
    // One edge more than a construction may make points for, each from the same point back to it:
    // one shared edge keeps the test small, and a loop without area would be read, if at all, in
    // no time.
    constexpr std::size_t edges = 1000001;
    const auto a = corner(0, 0, 0);
    // Fills the vector with copies of one pointer, so there are 1000001 entries but a single edge.
    std::vector<std::shared_ptr<taxonomy::edge>> polyline(edges, segment(a, a));
    const auto face = face_of_loops({loop_of(std::move(polyline))});
    const std::string too_many = "Too many curve segments requested";
    try {
        // Called directly first to establish the limit and its wording, against which the kernel
        // is then measured.
        face->children.front()->to_polygon(geom::settings());
        ADD_FAILURE() << "loop::to_polygon took the loop";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), too_many);
    }
    // The kernel does not let the exception out: the conversion fails, the text stays empty and
    // the same wording is logged.
    EXPECT_EQ(converted(*kernel(), face), "");
    expect_reported(log(), "GEO027", too_many);
}

TEST_F(polyhedral_loops, empty_faces_and_loops_are_refused) {
    const auto triangle = [] {
        auto l = polygon_from_points({corner(0, 0, 0), corner(1, 0, 0), corner(0, 1, 0), corner(0, 0, 0)}, true);
        l->closed = true;
        return l;
    };
    // A good triangle precedes the empty loop, so looking at the first loop alone would not find
    // it.
    const auto face_with_empty_loop = [&] { return face_of_loops({triangle(), nullptr}); };
    const struct {
        const char* name;
        // Returns the common item pointer, so a case can hand the kernel a shell or a bare face.
        std::function<kernels::abstract_kernel::item_ptr()> item;
        const char* refusal;
    } cases[] = {
        {"shell with an empty face",
         [&] {
             auto shell = make<taxonomy::shell>();
             shell->children = {face_of_loops({triangle()}), nullptr};
             return shell;
         },
         "A shell holds an empty face"},
        {"shell whose face holds an empty loop",
         [&] {
             auto shell = make<taxonomy::shell>();
             shell->children = {face_with_empty_loop()};
             return shell;
         },
         "A face holds an empty loop"},
        {"face holding an empty loop", [&] { return face_with_empty_loop(); }, "A face holds an empty loop"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share the fixture's logger; without this, an earlier case's report could
        // satisfy a later one.
        log().clear();
        std::vector<conversion_result> results;
        EXPECT_FALSE(kernel()->convert(c.item(), results));
        // The good face in front of the empty one must not be left behind as a partial result.
        EXPECT_TRUE(results.empty());
        expect_reported(log(), "GEO027", c.refusal);
    }
}

} // namespace
} // namespace kestrum::geom::test
