// Every exported construction refuses an empty child pointer with the error it gives for unusable
// input, and never follows it.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "geometry/construction/loft_items.h"
#include "geometry/construction/span_functions.h"
#include "geometry/kernel/kernel_fixture.h"
#include "kestrum/function_item_evaluator.h"
#include "kestrum/loft_builder.h"
#include "kestrum/logger.h"
#include "kestrum/loop_fillets.h"

namespace kestrum::geom::curve_test {
namespace {

// Plants one empty pointer at a chosen level of otherwise usable geometry and checks how the call
// that reaches it fails. The helpers build an item with the gap at the point, edge, loop or
// profile level; a table test then runs one call per row and compares the error text in full. Two
// further tests cover code that behaves differently: filleting throws std::bad_variant_access and
// leaves its loop alone, while the shell predicates answer false without throwing. The two
// constants hold messages shared by rows of different constructions, so a reworded message has to
// change here as well.
const char* const no_curve = "Unsupported curve basis";
const char* const section_types = "Incompatible loft section types: expected corresponding faces or loops";

// The closed unit square with an empty edge pointer after its edges.
std::shared_ptr<loop> square_with_null_edge() {
    // The empty pointer goes last, so a walk over the edges in order handles real ones before it
    // meets the gap.
    auto l = square(1);
    l->children.push_back(nullptr);
    return l;
}

std::shared_ptr<face> face_with_null_loop() { return face_of({square(1), nullptr}); }

// The empty pointer is typed so that the start trim holds a point that is missing, not a trim of
// another kind. std::get on it succeeds and yields null, so code that checks just the kind of trim
// would go on to follow it.
std::shared_ptr<edge> edge_with_null_point(std::shared_ptr<item> basis) {
    return an_edge(std::move(basis), std::shared_ptr<point3>(), point(1, 0, 0));
}

// One edge trimmed from 0 to 2 * pi, a full circle. Rows that test the directrix need this usable
// profile, or the profile's own error would come first.
std::shared_ptr<loop> disk_loop() { return loop_of({an_edge(a_circle(1), 0.0, 2 * pi)}); }

// Either argument may be empty. Both are stored unchecked, which leaves the refusal to
// to_polyhedron.
std::shared_ptr<sweep_along_curve> null_children_swept(std::shared_ptr<item> profile, std::shared_ptr<item> path) {
    auto s = make<sweep_along_curve>();
    s->basis = std::move(profile);
    s->curve = std::move(path);
    return s;
}

// The second section is usable, so the empty first one is the sole gap in the loft.
std::shared_ptr<loft> loft_made_of(std::shared_ptr<geom_item> first) { return loft_of({std::move(first), square(1, 1)}); }

// The second section is a face too, so the two sections agree in kind and the comparison can go on
// to their loops.
std::shared_ptr<loft> face_loft_made_of(std::shared_ptr<face> first) {
    return loft_of({std::move(first), face_of({square(1, 1)})});
}

std::shared_ptr<loft> loft_of_loops(std::shared_ptr<loop> first) { return loft_of({std::move(first), square(1, 1)}); }

// Runs make_loft with the given profile in the first section and a usable square at distance 10 on
// a straight directrix. The result is dropped, because the callers look just at the exception that
// comes out.
void loft_from(std::shared_ptr<geom_item> profile) {
    std::vector<cross_section> sections(2);
    sections[0].profile = std::move(profile);
    sections[1].distance = 10;
    sections[1].profile = square(1);
    test::buffered_logger log;
    make_loft(settings(), express::base(), test::span_of(100, std::make_shared<test::straight_span>()), sections,
              log);
}

TEST(null_children, every_construction_refuses_them) {
    const settings s;
    // Consistent apart from the second control point: the multiplicities sum to 2 + 2 = 4, which
    // equals 2 control points + degree 1 + 1. With wrong counts the same message could appear
    // without the null being noticed.
    auto spline = make<bspline_curve>();
    spline->degree = 1;
    spline->control_points = {point(0, 0, 0), nullptr};
    spline->knots = {0, 1};
    spline->multiplicities = {2, 2};
    // The basis stays empty, which is the gap this curve is built to test.
    auto offset = make<offset_curve>();
    offset->reference = make<direction3>(0, 0, 1);

    // The call is stored unevaluated so that building the broken item and using it both happen
    // inside error_text.
    struct refusal {
        std::string construction;
        std::function<void()> call;
        std::string error;
    };
    // The same gap can give different texts, depending on which step meets it first. An edge
    // without a start point reports an unsupported basis when it has no basis, but an unsupported
    // trim when it lies on a circle. The section functions tell a missing edge from a missing loop
    // or section, whereas the loft's to_polyhedron has one message for all three. The lambdas
    // capture s, spline and offset by reference, so those must outlive the loop below.
    const std::vector<refusal> cases{
        {"loop polygon, null edge", [&] { square_with_null_edge()->to_polygon(s); }, no_curve},
        {"loop evaluation, null edge", [] { loop_of({nullptr})->evaluate(0, 0.5); },
         "Evaluation not implemented on this geometry type"},
        {"edge polygon, null point", [&] { edge_with_null_point(nullptr)->to_polygon(s); }, no_curve},
        {"arc polygon, null point", [&] { edge_with_null_point(a_circle(1))->to_polygon(s); },
         "Unbounded or unsupported curve trim"},
        {"edge evaluation, null point", [] { edge_with_null_point(nullptr)->evaluate(0, 0.5); }, no_curve},
        {"B-spline evaluation, null control point", [&] { spline->evaluate(0, 0.5); },
         "Inconsistent B-spline curve definition"},
        {"offset curve evaluation, null basis", [&] { offset->evaluate(0, 0.5); },
         "Evaluation not implemented on this geometry type"},
        {"compatible sections, null section", [&] { loft_made_of(nullptr)->make_compatible_sections(s); },
         section_types},
        {"compatible sections, null loop", [&] { face_loft_made_of(face_with_null_loop())->make_compatible_sections(s); },
         section_types},
        {"compatible sections, null edge", [&] { loft_of_loops(square_with_null_edge())->make_compatible_sections(s); },
         no_curve},
        {"polygonal sections, null section", [&] { loft_made_of(nullptr)->make_polygonal_sections(s); },
         section_types},
        {"polygonal sections, null loop", [&] { face_loft_made_of(face_with_null_loop())->make_polygonal_sections(s); },
         section_types},
        {"polygonal sections, null edge", [&] { loft_of_loops(square_with_null_edge())->make_polygonal_sections(s); },
         no_curve},
        {"loft polyhedron, null section", [] { loft_made_of(nullptr)->to_polyhedron(); },
         "Loft requires at least two polygonal sections and a polygonal directrix"},
        {"loft polyhedron, null loop", [] { face_loft_made_of(face_with_null_loop())->to_polyhedron(); },
         "Loft requires at least two polygonal sections and a polygonal directrix"},
        {"loft polyhedron, null edge", [] { loft_of_loops(square_with_null_edge())->to_polyhedron(); },
         "Loft requires at least two polygonal sections and a polygonal directrix"},
        {"loft, null profile", [] { loft_from(nullptr); }, section_types},
        {"loft, null loop", [] { loft_from(face_of({square(1), nullptr})); }, section_types},
        {"loft, null edge", [] { loft_from(square_with_null_edge()); }, no_curve},
        {"section points, null loop", [] { section_points(face_with_null_loop()); }, no_curve},
        {"section points, null edge", [] { section_points(square_with_null_edge()); }, no_curve},
        {"swept disk, null profile", [&] { null_children_swept(nullptr, segment(point(0, 0), point(1, 0)))->to_polyhedron(s); },
         "Polygonal sweep requires a circular disk profile"},
        {"swept disk, null profile loop",
         [&] { null_children_swept(face_of({disk_loop(), nullptr}), segment(point(0, 0), point(1, 0)))->to_polyhedron(s); },
         "Polygonal sweep requires concentric full circles"},
        {"swept disk, null profile edge",
         [&] { null_children_swept(face_of({loop_of({nullptr})}), segment(point(0, 0), point(1, 0)))->to_polyhedron(s); },
         "Polygonal sweep requires concentric full circles"},
        {"swept disk, null directrix", [&] { null_children_swept(face_of({disk_loop()}), nullptr)->to_polyhedron(s); },
         "Unsupported swept disk directrix"},
        {"swept disk, null directrix edge",
         [&] { null_children_swept(face_of({disk_loop()}), loop_of({segment(point(0, 0), point(1, 0)), nullptr}))->to_polyhedron(s); },
         no_curve},
        {"function item, null item",
         [&] { function_item_evaluator(s, nullptr, logger::root()).evaluate(0.0); },
         "Function item not initialized"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.construction);
        // EXPECT rather than ASSERT, so one wrong message does not hide the rows after it.
        EXPECT_EQ(error_text(c.call), c.error);
    }
}

TEST(null_children, fillets_refuse_them_and_leave_the_loop_as_it_was) {
    const auto l = square_with_null_edge();
    // Copies the pointers, not the edges. The later comparison therefore shows that the loop still
    // holds the same edge objects in the same order, including the trailing null.
    const auto before = l->children;
    EXPECT_THROW(fillet_loop(l, 0.1, 1e-9), std::bad_variant_access);
    EXPECT_EQ(l->children, before);
    // A missing loop fails with the same exception type as a missing edge inside one.
    EXPECT_THROW(fillet_loop(nullptr, 0.1, 1e-9), std::bad_variant_access);
}

// The three shells have their gap one level apart: a face, a loop within a face, and an edge
// within a loop. One set of expectations holds for all of them, and nothing may throw.
TEST(null_children, shell_predicates_cannot_evaluate_them_and_centroids_skip_them) {
    auto with_null_face = make<shell>();
    with_null_face->children = {face_of({square(1)}), nullptr};
    auto with_null_loop = make<shell>();
    with_null_loop->children = {face_with_null_loop()};
    auto with_null_edge = make<shell>();
    with_null_edge->children = {face_of({square_with_null_edge()})};
    for (const auto& s : {with_null_face, with_null_loop, with_null_edge}) {
        EXPECT_FALSE(s->is_manifold());
        EXPECT_FALSE(s->is_coplanar(1e-9));
        // The points that are there still count.
        expect_near(s->centroid()->ccomponents(), Eigen::Vector3d::Zero());
    }
}

} // namespace
} // namespace kestrum::geom::curve_test
