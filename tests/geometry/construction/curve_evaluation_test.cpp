/*
 * Checks evaluate(order, parameter) on curves, where order 0 gives the point and higher orders the
 * derivatives. The meaning of the parameter depends on the curve: the knot range for a B-spline,
 * the angle for a circle, 0 to 1 for an edge and one unit per child for a loop. Edges, loops and
 * offset curves build on the curves they hold, so orientation, trims, placements and errors are
 * also checked through these layers. Expected values can be worked out by hand, and refusals are
 * compared by their full text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "geometry/construction/curve_items.h"

using namespace kestrum::geom;
using namespace kestrum::geom::curve_test;

namespace {

const double root_half = std::sqrt(0.5);

// A quarter of the unit circle from (1, 0, 0) to (0, 1, 0) on knots 0 ... 1.
std::shared_ptr<bspline_curve> rational_quarter_circle() {
    auto c = make<bspline_curve>();
    c->degree = 2;
    c->control_points = {point(1, 0), point(1, 1), point(0, 1)};
    // The middle weight is the cosine of half the 90 degree arc; it makes this degree 2 curve
    // follow the circle exactly.
    c->weights = std::vector<double>{1.0, root_half, 1.0};
    c->knots = {0.0, 1.0};
    c->multiplicities = {3, 3};
    return c;
}

std::shared_ptr<bspline_curve> cubic(std::vector<int> multiplicities) {
    auto c = make<bspline_curve>();
    c->degree = 3;
    c->control_points = {point(0, 0), point(1, 1), point(2, 1), point(3, 0)};
    c->knots = {0.0, 1.0};
    // Four control points of degree 3 need 4 + 3 + 1 = 8 knots, so {4, 4} is valid and {4, 3} is
    // one short.
    c->multiplicities = std::move(multiplicities);
    return c;
}

// A curve kind that has no evaluator.
class unknown_curve : public curve {
public:
    item* clone_() const override { return new unknown_curve(*this); }
    // A kind that is not a curve, so evaluate finds no case for it.
    kinds kind() const override { return kinds::plane; }
    std::size_t calc_hash() const override { return 0; }
};

std::shared_ptr<offset_curve> offset_of(std::shared_ptr<item> basis, std::shared_ptr<direction3> reference,
                                        double distance) {
    auto c = make<offset_curve>();
    c->basis = std::move(basis);
    c->reference = std::move(reference);
    c->offset = distance;
    return c;
}

} // namespace

TEST(curve_evaluation, rational_bspline) {
    const auto c = rational_quarter_circle();
    expect_near(c->evaluate(0, 0.5), Eigen::Vector3d(root_half, root_half, 0));
    // At 0.5 the weight sum is 0.25 + 0.5 * 0.7071 + 0.25 = 0.8536 with derivative zero, and the
    // numerator's derivative is (-1, 1, 0). Dividing gives components of size 1 / 0.8536 = 1.1716,
    // which is 4 - 2 * sqrt(2).
    expect_near(c->evaluate(1, 0.5), Eigen::Vector3d(2 * std::sqrt(2.0) - 4, 4 - 2 * std::sqrt(2.0), 0));
    // The ends of the parameter range are on the curve; just outside them is not.
    expect_near(c->evaluate(0, 0.0), Eigen::Vector3d(1, 0, 0));
    expect_near(c->evaluate(0, 1.0), Eigen::Vector3d(0, 1, 0));
    for (const double u : {0.1, 0.3, 0.9}) {
        EXPECT_NEAR(c->evaluate(0, u).norm(), 1.0, 1e-12);
        EXPECT_NEAR(c->evaluate(0, u).dot(c->evaluate(1, u)), 0.0, 1e-12);
    }
    // The range has no tolerance. NaN must be refused too, though it compares as neither below nor
    // above the range.
    EXPECT_EQ(error_text([&] { c->evaluate(0, 1.0 + 1e-12); }), "Parameter outside of the B-spline curve");
    EXPECT_EQ(error_text([&] { c->evaluate(0, -1e-12); }), "Parameter outside of the B-spline curve");
    EXPECT_EQ(error_text([&] { c->evaluate(0, std::nan("")); }), "Parameter outside of the B-spline curve");

    // An untrimmed edge runs over the whole knot range.
    expect_near(an_edge(c, boost::blank(), boost::blank())->evaluate(0, 0.5), Eigen::Vector3d(root_half, root_half, 0));
}

TEST(curve_evaluation, polynomial_bspline) {
    auto linear = make<bspline_curve>();
    linear->degree = 1;
    linear->control_points = {point(0, 0), point(2, 2), point(4, 0)};
    linear->knots = {0.0, 1.0, 2.0};
    linear->multiplicities = {2, 1, 2};
    expect_near(linear->evaluate(0, 0.5), Eigen::Vector3d(1, 1, 0));
    expect_near(linear->evaluate(1, 1.5), Eigen::Vector3d(2, -2, 0));
    expect_near(linear->evaluate(2, 0.5), Eigen::Vector3d::Zero());
    expect_near(linear->evaluate(0, 2.0), Eigen::Vector3d(4, 0, 0));

    // A cubic Bezier: the middle point and the second derivative at the start.
    const auto c = cubic({4, 4});
    // The Bezier weights at 0.5 are 1/8, 3/8, 3/8 and 1/8, which gives x = 1.5 and y = 0.75. With
    // the points counted from P0, the second derivative at the start is 6 * (P2 - 2 * P1 + P0) =
    // (0, -6, 0). The third derivative is zero only because of these points, the fourth for any
    // cubic.
    expect_near(c->evaluate(0, 0.5), Eigen::Vector3d(1.5, 0.75, 0));
    expect_near(c->evaluate(2, 0.0), Eigen::Vector3d(0, -6, 0));
    expect_near(c->evaluate(3, 0.3), Eigen::Vector3d(0, 0, 0));
    expect_near(c->evaluate(4, 0.3), Eigen::Vector3d::Zero());
}

TEST(curve_evaluation, huge_derivative_orders) {
    constexpr int huge = std::numeric_limits<int>::max();
    // Vanishing without work in proportion to the order.
    expect_near(make<line>()->evaluate(huge, 2.0), Eigen::Vector3d::Zero());
    expect_near(cubic({4, 4})->evaluate(huge, 0.3), Eigen::Vector3d::Zero());
    // Derivatives of a circle repeat every four orders, and 2147483647 leaves 3 when divided by 4,
    // so this is the third derivative.
    expect_near(a_circle(2)->evaluate(huge, 0.0), Eigen::Vector3d(0, -2, 0));
    // The checks of the curve come first.
    EXPECT_EQ(error_text([] { cubic({4, 4})->evaluate(huge, 1.5); }), "Parameter outside of the B-spline curve");
    EXPECT_EQ(error_text([] { cubic({4, 3})->evaluate(huge, 0.5); }), "Inconsistent B-spline curve definition");
    EXPECT_EQ(error_text([] { cubic({4, 4})->evaluate(-1, 0.5); }), "Negative curve derivative");

    // Rational and trimmed curves refuse orders above 1,000.
    EXPECT_NO_THROW(rational_quarter_circle()->evaluate(1000, 0.5));
    // The limit also holds for a straight segment, although its higher derivatives vanish, and for
    // a loop over a trimmed edge.
    const std::vector<std::function<void()>> refused{
        [] { rational_quarter_circle()->evaluate(1001, 0.5); },
        [] { rational_quarter_circle()->evaluate(huge, 0.5); },
        [] { an_edge(a_circle(1), 0.0, 1.0)->evaluate(1001, 0.5); },
        [] { an_edge(a_circle(1), 0.0, 1.0)->evaluate(huge, 0.5); },
        [] { segment(point(0, 0), point(1, 0))->evaluate(huge, 0.5); },
        [] { loop_of({an_edge(a_circle(1), 0.0, 1.0)})->evaluate(huge, 0.5); },
    };
    for (std::size_t i = 0; i < refused.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_THROW(refused[i](), std::invalid_argument);
        EXPECT_EQ(error_text(refused[i]), "Curve derivative order too high");
    }
}

TEST(curve_evaluation, inconsistent_bsplines_are_refused_before_expansion) {
    const std::string inconsistent = "Inconsistent B-spline curve definition";
    // Each fault breaks a rule of a valid curve, such as eight knots in all, a positive degree, as
    // many weights as points or no null point. Two multiplicities of 2147483647 add up to -2 if
    // the sum wraps at 32 bits, so the sum must be formed without overflow, and the check must
    // come before memory is reserved for that many knots.
    const std::vector<std::function<void(bspline_curve&)>> faults{
        [](bspline_curve& c) { c.multiplicities = {4, 3}; },
        [](bspline_curve& c) { c.multiplicities = {2147483647, 4}; },
        [](bspline_curve& c) { c.multiplicities = {2147483647, 2147483647}; },
        [](bspline_curve& c) { c.degree = 0; },
        [](bspline_curve& c) { c.degree = 2147483647; },
        [](bspline_curve& c) { c.control_points.pop_back(); },
        [](bspline_curve& c) { c.weights = std::vector<double>{1, 1, 1}; },
        [](bspline_curve& c) { c.knots = {0.0}; },
        [](bspline_curve& c) { c.control_points[1] = nullptr; },
    };
    EXPECT_NO_THROW(cubic({4, 4})->evaluate(0, 0.5));
    for (std::size_t i = 0; i < faults.size(); ++i) {
        SCOPED_TRACE(i);
        auto c = cubic({4, 4});
        faults[i](*c);
        EXPECT_EQ(error_text([&] { c->evaluate(0, 0.5); }), inconsistent);
        // An untrimmed edge takes its range from the knots, so the definition must be checked on
        // this path too, before they are relied on.
        EXPECT_EQ(error_text([&] { an_edge(c, boost::blank(), boost::blank())->evaluate(0, 0.5); }), inconsistent);
    }

    auto weightless = rational_quarter_circle();
    weightless->weights = std::vector<double>{0, 0, 0};
    EXPECT_EQ(error_text([&] { weightless->evaluate(0, 0.5); }), "B-spline curve weight vanishes");
}

TEST(curve_evaluation, conics_lines_and_placements) {
    auto c = a_circle(2.0, translated(5, 0, 0));
    expect_near(c->evaluate(0, 0.0), Eigen::Vector3d(7, 0, 0));
    // The centre (5, 0, 0) moves the point but not the derivatives; the fourth derivative equals
    // the position relative to the centre again.
    expect_near(c->evaluate(1, 0.0), Eigen::Vector3d(0, 2, 0));
    expect_near(c->evaluate(2, 0.0), Eigen::Vector3d(-2, 0, 0));
    expect_near(c->evaluate(3, 0.0), Eigen::Vector3d(0, -2, 0));
    expect_near(c->evaluate(4, pi / 2), Eigen::Vector3d(0, 2, 0));

    auto e = make<ellipse>();
    e->radius = 3.0;
    e->radius2 = 1.0;
    expect_near(e->evaluate(1, pi / 2), Eigen::Vector3d(-3, 0, 0));

    auto l = make<line>();
    Eigen::Matrix4d turn = Eigen::Matrix4d::Identity();
    // A quarter turn about x that takes z to -y. The line runs along its own z axis, so 2 units
    // along give (0, 0, 2), turned to (0, -2, 0) and shifted to (0, -2, 1).
    turn.topLeftCorner<3, 3>() << 1, 0, 0, 0, 0, -1, 0, 1, 0;
    turn.col(3) << 0, 0, 1, 1;
    l->matrix = make<matrix4>(turn);
    expect_near(l->evaluate(0, 2.0), Eigen::Vector3d(0, -2, 1));
    expect_near(l->evaluate(1, 2.0), Eigen::Vector3d(0, -1, 0));
    expect_near(l->evaluate(2, 2.0), Eigen::Vector3d::Zero());
}

TEST(curve_evaluation, trimmed_curves) {
    // An edge without trims covers the full turn over 0 to 1, so its speed is the radius 2 times 2
    // * pi.
    const auto full = an_edge(a_circle(2.0), boost::blank(), boost::blank());
    EXPECT_NEAR(full->evaluate(1, 0.3).norm(), 4 * pi, 1e-12);
    expect_near(full->evaluate(1, 0.0), Eigen::Vector3d(0, 4 * pi, 0));
    const auto clockwise = an_edge(a_circle(2.0), boost::blank(), boost::blank(), false);
    expect_near(clockwise->evaluate(0, 0.0), Eigen::Vector3d(2, 0, 0));
    expect_near(clockwise->evaluate(1, 0.0), Eigen::Vector3d(0, -4 * pi, 0));

    // From (0, 1) to (1, 0): the long way round along the sense, the short way against it.
    const auto along = an_edge(a_circle(1.0), point(0, 1), point(1, 0));
    // The trims lie at the angles pi / 2 and 0. Along the sense the edge runs on to 2 * pi with
    // its middle at 5 * pi / 4; against it the edge runs back to 0 with its middle at pi / 4 and a
    // sweep of pi / 2.
    const auto against = an_edge(a_circle(1.0), point(0, 1), point(1, 0), false);
    expect_near(along->evaluate(0, 0.5), Eigen::Vector3d(-root_half, -root_half, 0));
    expect_near(against->evaluate(0, 0.5), Eigen::Vector3d(root_half, root_half, 0));
    expect_near(against->evaluate(1, 0.5), Eigen::Vector3d(pi / 2 * root_half, -pi / 2 * root_half, 0));

    auto straight = segment(point(1, 0), point(3, 2));
    // Reversing swaps the ends and negates the first derivative; the matrix shifts points but not
    // derivatives.
    straight->orientation = false;
    straight->matrix = translated(0, 0, 1);
    expect_near(straight->evaluate(0, 0.0), Eigen::Vector3d(3, 2, 1));
    expect_near(straight->evaluate(1, 0.0), Eigen::Vector3d(-2, -2, 0));
    expect_near(straight->evaluate(2, 0.0), Eigen::Vector3d::Zero());

    // A line basis with parameter trims is not straight: it runs along the line's own axis.
    expect_near(an_edge(make<line>(), 1.0, 3.0)->evaluate(1, 0.5), Eigen::Vector3d(0, 0, 2));
}

TEST(curve_evaluation, loops) {
    auto l = loop_of({segment(point(0, 0), point(1, 0)), segment(point(1, 0), point(1, 2))});
    expect_near(l->evaluate(0, 0.5), Eigen::Vector3d(0.5, 0, 0));
    expect_near(l->evaluate(0, 1.5), Eigen::Vector3d(1, 1, 0));
    // 2.0 is the end of the loop and there is no third edge, so it must fall to the second edge at
    // its own parameter 1.
    expect_near(l->evaluate(0, 2.0), Eigen::Vector3d(1, 2, 0));
    expect_near(l->evaluate(1, 2.0), Eigen::Vector3d(0, 2, 0));
    l->orientation = false;
    l->matrix = translated(1, 1, 1);
    expect_near(l->evaluate(0, 0.0), Eigen::Vector3d(2, 3, 1));
    expect_near(l->evaluate(1, 0.0), Eigen::Vector3d(0, -2, 0));
    expect_near(l->evaluate(0, 2.0), Eigen::Vector3d(1, 1, 1));
}

TEST(curve_evaluation, offset_curves) {
    const auto displaced = offset_of(make<line>(), make<direction3>(1.0, 0.0, 0.0), 2.0);
    // The displacement runs along the cross product of reference and tangent: x cross z is -y,
    // times 2. It is scaled to unit length first, so in the last check of this test a tangent of
    // length 2 still moves the point by just 0.5.
    expect_near(displaced->evaluate(0, 3.0), Eigen::Vector3d(0, -2, 3));
    expect_near(displaced->evaluate(1, 3.0), Eigen::Vector3d(0, 0, 1));

    // Offset outwards from the unit circle in its plane: a circle of radius 3.
    const auto ring = offset_of(a_circle(1.0), make<direction3>(0.0, 0.0, -1.0), 2.0);
    expect_near(ring->evaluate(0, pi / 2), Eigen::Vector3d(0, 3, 0));
    expect_near(ring->evaluate(1, 0.0), Eigen::Vector3d(0, 3, 0));

    // Over a loop and a trimmed curve.
    const auto sides = loop_of({segment(point(0, 0), point(1, 0)), segment(point(1, 0), point(1, 2))});
    const auto around = offset_of(sides, make<direction3>(0.0, 0.0, 1.0), 0.5);
    expect_near(around->evaluate(0, 1.5), Eigen::Vector3d(0.5, 1, 0));
}

TEST(curve_evaluation, failures) {
    const auto l = loop_of({segment(point(0, 0), point(1, 0))});
    const auto e = segment(point(0, 0), point(1, 0));
    // Some cases fix the order of the checks: an offset curve with neither basis nor reference
    // reports the derivative order first. A reference of (0, 0, 2) is parallel to the line's own
    // axis, so the cross product vanishes. An empty loop has no valid parameter, not even 0.
    const std::vector<std::pair<std::function<void()>, std::string>> cases{
        {[] { a_circle(1)->evaluate(-1, 0); }, "Negative curve derivative"},
        {[=] { e->evaluate(-1, 0); }, "Negative curve derivative"},
        {[=] { l->evaluate(-1, 0); }, "Negative curve derivative"},
        {[] { unknown_curve().evaluate(0, 0); }, "Evaluation not implemented on this curve type"},
        {[] { offset_of(make<line>(), make<direction3>(1.0, 0.0, 0.0), 1)->evaluate(2, 0); },
         "Offset curve derivative not implemented beyond the first"},
        {[] { offset_of(nullptr, nullptr, 1)->evaluate(2, 0); }, "Offset curve derivative not implemented beyond the first"},
        {[] { offset_of(make<line>(), nullptr, 1)->evaluate(0, 0); }, "Offset curve without reference direction"},
        {[] { offset_of(make<line>(), make<direction3>(0.0, 0.0, 2.0), 1)->evaluate(0, 0); },
         "Offset direction undefined where the tangent is parallel to the reference direction"},
        {[] { offset_of(make<line>(), make<direction3>(), 1)->evaluate(1, 0); },
         "Offset direction undefined where the tangent is parallel to the reference direction"},
        {[] { offset_of(point(0, 0), make<direction3>(1.0, 0.0, 0.0), 1)->evaluate(0, 0); },
         "Evaluation not implemented on this geometry type"},
        {[] { offset_of(nullptr, make<direction3>(1.0, 0.0, 0.0), 1)->evaluate(0, 0); },
         "Evaluation not implemented on this geometry type"},
        {[] { an_edge(nullptr, 0.0, 1.0)->evaluate(0, 0); }, "Unsupported curve basis"},
        {[] { an_edge(make<line>(), point(0, 0), boost::blank())->evaluate(0, 0); }, "Unbounded or unsupported curve trim"},
        {[=] { e->evaluate(0, -0.1); }, "Parameter outside of the trimmed curve"},
        {[=] { e->evaluate(0, 1.1); }, "Parameter outside of the trimmed curve"},
        {[=] { e->evaluate(0, std::nan("")); }, "Parameter outside of the trimmed curve"},
        {[=] { l->evaluate(0, -0.1); }, "Parameter outside of the loop"},
        {[=] { l->evaluate(0, 1.1); }, "Parameter outside of the loop"},
        {[=] { l->evaluate(0, std::nan("")); }, "Parameter outside of the loop"},
        {[] { make<loop>()->evaluate(0, 0); }, "Parameter outside of the loop"},
        {[] { loop_of({nullptr})->evaluate(0, 0); }, "Evaluation not implemented on this geometry type"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(error_text(cases[i].first), cases[i].second);
        EXPECT_THROW(cases[i].first(), std::runtime_error);
    }
}
