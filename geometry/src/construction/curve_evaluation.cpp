// Positions and derivatives of curves, trimmed curves and loops, without a geometry kernel.

#include <cmath>
#include <stdexcept>

#include <Eigen/Geometry>

#include "construction/bspline_basis.h"
#include "construction/curve_trims.h"
#include "kestrum/taxonomy/topology.h"

namespace kestrum::geom::taxonomy {

namespace {

using impl::two_pi;

// Has to run before an order reaches evaluate_conic: there -2 % 4 is -2, which would land in the
// default case and return a wrong vector instead of failing.
void check_order(int derivative) {
    if (derivative < 0) {
        throw std::runtime_error("Negative curve derivative");
    }
}

// A rational curve's derivatives never vanish and take work in proportion to their order, and a
// trimmed curve scales its basis's derivative by the trim length to the power of the order, which
// huge orders turn into infinities and NaN; such orders are refused.
void check_computed_order(int derivative) {
    if (derivative > 1000) {
        throw std::invalid_argument("Curve derivative order too high");
    }
}

// Order 0 is a point and takes the whole placement; higher orders are directions and only turn.
Eigen::Vector3d transform_derivative(const geom_item& item, int derivative, const Eigen::Vector3d& v) {
    const Eigen::Matrix4d* m = impl::placement_of(item);
    if (!m) {
        return v;
    }
    if (derivative == 0) {
        return impl::transform_point(*m, v);
    }
    return m->topLeftCorner<3, 3>() * v;
}

// Tries the evaluable types in turn, so offset curves and loops can recurse into whatever they
// hold. A null item fails each cast and ends in the exception as well.
Eigen::Vector3d evaluate_item(const item* i, int derivative, double u) {
    if (const auto* c = dynamic_cast<const curve*>(i)) {
        return c->evaluate(derivative, u);
    }
    if (const auto* t = dynamic_cast<const trimmed_curve*>(i)) {
        return t->evaluate(derivative, u);
    }
    if (const auto* l = dynamic_cast<const loop*>(i)) {
        return l->evaluate(derivative, u);
    }
    throw std::runtime_error("Evaluation not implemented on this geometry type");
}

// Multiplies and divides in step, so each intermediate value is itself a binomial coefficient and
// no factorial has to be formed. For n = 4 and k = 2 the result goes 1, then 1 * 3 / 1 = 3, then 3
// * 4 / 2 = 6.
double binomial(int n, int k) {
    double result = 1.0;
    for (int i = 1; i <= k; ++i) {
        result = result * (n - k + i) / i;
    }
    return result;
}

// Works on homogeneous points (w*x, w*y, w*z, w), whose derivatives are those of a plain
// polynomial spline, and divides the weight out again at the end. Without weights w is 1
// throughout.
Eigen::Vector3d evaluate_bspline(const bspline_curve& c, int derivative, double u) {
    const std::vector<double> knots = impl::bspline_knot_vector(c);
    const std::size_t n = c.control_points.size();
    // The valid range runs from the knot at index degree to the knot at index n. The comparison is
    // negated so that a NaN parameter is refused too.
    if (!(u >= knots[static_cast<std::size_t>(c.degree)] && u <= knots[n])) {
        throw std::runtime_error("Parameter outside of the B-spline curve");
    }
    Eigen::Matrix4Xd control(4, static_cast<Eigen::Index>(n));
    for (std::size_t i = 0; i < n; ++i) {
        if (!c.control_points[i]) {
            throw std::runtime_error("Inconsistent B-spline curve definition");
        }
        const double w = c.weights ? (*c.weights)[i] : 1.0;
        control.col(static_cast<Eigen::Index>(i)) << w * c.control_points[i]->ccomponents(), w;
    }
    const bool weighted = c.weights.has_value();
    // Only the weighted case needs the ceiling, since a polynomial curve returns zero above its
    // degree before the loop below is reached.
    if (weighted) {
        check_computed_order(derivative);
    }
    // Homogeneous derivatives above the degree are zero, so they are not computed; the accessors a
    // and w supply that zero for higher k.
    const int computed = std::min(c.degree, derivative);
    const Eigen::Matrix4Xd homogeneous = impl::homogeneous_derivatives(knots, control, c.degree, computed, u);
    const auto a = [&](int k) -> Eigen::Vector3d {
        return k <= computed ? Eigen::Vector3d(homogeneous.col(k).head<3>()) : Eigen::Vector3d::Zero();
    };
    const auto w = [&](int k) { return k <= computed ? homogeneous(3, k) : 0.0; };
    if (w(0) == 0.0) {
        throw std::runtime_error("B-spline curve weight vanishes");
    }
    // A polynomial curve has no derivatives beyond its degree.
    if (!weighted && derivative > c.degree) {
        return Eigen::Vector3d::Zero();
    }
    // The rational derivatives from the homogeneous ones, lowest order first.
    std::vector<Eigen::Vector3d> rational;
    rational.reserve(static_cast<std::size_t>(derivative) + 1);
    for (int k = 0; k <= derivative; ++k) {
        Eigen::Vector3d v = a(k);
        // From the product rule on A = w * R: the k-th derivative of R is A's, less the terms in
        // the weight's derivatives, divided by w. For k = 1 with A' = 4, w' = 1, R = 2 and w = 2
        // this gives (4 - 1 * 2) / 2 = 1. Each step reads the lower orders already stored in
        // rational.
        for (int i = 1; i <= std::min(k, computed); ++i) {
            v -= binomial(k, i) * w(i) * rational[static_cast<std::size_t>(k - i)];
        }
        rational.push_back(v / w(0));
    }
    return rational.back();
}

// Moves the basis point sideways along the unit vector of reference x tangent, so neither vector
// needs unit length. With reference (0, 0, 1), tangent (2, 0, 0) and offset 3 the point shifts by
// (0, 3, 0). Each order needs one more derivative of the basis than it returns.
Eigen::Vector3d evaluate_offset(const offset_curve& c, int derivative, double u) {
    if (derivative >= 2) {
        throw std::runtime_error("Offset curve derivative not implemented beyond the first");
    }
    if (!c.reference) {
        throw std::runtime_error("Offset curve without reference direction");
    }
    const Eigen::Vector3d tangent = evaluate_item(c.basis.get(), 1, u);
    const Eigen::Vector3d& r = c.reference->ccomponents();
    const Eigen::Vector3d side = r.cross(tangent);
    const double length = side.norm();
    if (length == 0.0) {
        throw std::runtime_error("Offset direction undefined where the tangent is parallel to the reference direction");
    }
    const Eigen::Vector3d normal = side / length;
    if (derivative == 0) {
        return evaluate_item(c.basis.get(), 0, u) + c.offset * normal;
    }
    const Eigen::Vector3d side_derivative = r.cross(evaluate_item(c.basis.get(), 2, u));
    // The derivative of a unit vector is the change of the unnormalised one, without its part
    // along the normal, over its length. Where the basis has no second derivative this leaves just
    // the tangent.
    return tangent + c.offset * (side_derivative - normal.dot(side_derivative) * normal) / length;
}

// Sine and cosine repeat after four derivatives, so order 5 gives the same vector as order 1.
// Order 0 is the point itself.
Eigen::Vector3d evaluate_conic(double rx, double ry, int derivative, double u) {
    const double c = std::cos(u);
    const double s = std::sin(u);
    switch (derivative % 4) {
    case 0:
        return {rx * c, ry * s, 0.0};
    case 1:
        return {-rx * s, ry * c, 0.0};
    case 2:
        return {-rx * c, -ry * s, 0.0};
    default:
        return {rx * s, -ry * c, 0.0};
    }
}

} // namespace

// Computes in the curve's local frame, where a line runs along z at unit speed and conics lie in
// the xy plane, then applies the placement. Lines and conics accept parameters without a range
// check.
Eigen::Vector3d curve::evaluate(int derivative, double u) const {
    check_order(derivative);
    Eigen::Vector3d result;
    switch (kind()) {
    case kinds::line:
        result = Eigen::Vector3d(0.0, 0.0, derivative == 0 ? u : (derivative == 1 ? 1.0 : 0.0));
        break;
    case kinds::circle: {
        const double r = static_cast<const circle&>(*this).radius;
        result = evaluate_conic(r, r, derivative, u);
        break;
    }
    case kinds::ellipse: {
        const auto& e = static_cast<const ellipse&>(*this);
        result = evaluate_conic(e.radius, e.radius2, derivative, u);
        break;
    }
    case kinds::bspline_curve:
        result = evaluate_bspline(static_cast<const bspline_curve&>(*this), derivative, u);
        break;
    case kinds::offset_curve:
        result = evaluate_offset(static_cast<const offset_curve&>(*this), derivative, u);
        break;
    default:
        throw std::runtime_error("Evaluation not implemented on this curve type");
    }
    return transform_derivative(*this, derivative, result);
}

// Maps u from 0 to 1 onto the part of the basis curve between the trims, or onto the straight
// segment between two points. Reversed orientation evaluates at 1 - u, and each order of
// derivative then contributes a factor of -1.
Eigen::Vector3d trimmed_curve::evaluate(int derivative, double u) const {
    check_order(derivative);
    check_computed_order(derivative);
    if (!(u >= 0.0 && u <= 1.0)) {
        throw std::runtime_error("Parameter outside of the trimmed curve");
    }
    double sign = 1.0;
    if (!orientation.value_or(true)) {
        u = 1.0 - u;
        sign = -1.0;
    }
    Eigen::Vector3d result;
    if (impl::is_straight(*this)) {
        const Eigen::Vector3d& p0 = impl::trim_point(start)->ccomponents();
        const Eigen::Vector3d& p1 = impl::trim_point(end)->ccomponents();
        if (derivative == 0) {
            result = p0 + u * (p1 - p0);
        } else if (derivative == 1) {
            result = sign * (p1 - p0);
        } else {
            result = Eigen::Vector3d::Zero();
        }
    } else {
        const curve& c = impl::basis_curve(*this);
        const bool untrimmed = std::holds_alternative<boost::blank>(start) && std::holds_alternative<boost::blank>(end);
        const bool conic = c.kind() == kinds::circle || c.kind() == kinds::ellipse;
        double s = 0.0;
        double e = 0.0;
        if (untrimmed && conic) {
            e = two_pi;
        } else if (untrimmed && c.kind() == kinds::bspline_curve) {
            const auto& spline = static_cast<const bspline_curve&>(c);
            const std::vector<double> knots = impl::bspline_knot_vector(spline);
            s = knots[static_cast<std::size_t>(spline.degree)];
            e = knots[spline.control_points.size()];
        } else {
            // A blank trim has no parameter and makes this throw, so an untrimmed line or offset
            // curve cannot be evaluated here.
            s = impl::curve_parameter(&c, start);
            e = impl::curve_parameter(&c, end);
        }
        if (conic) {
            // Counter-clockwise from the start trim to the end trim, or clockwise against the sense.
            s = std::fmod(s, two_pi);
            e = std::fmod(e, two_pi);
            // With s = 6 and e = 1 the end becomes 7.283, an arc of 1.283 across angle 0. Against
            // the sense, s = 1 and e = 6 move the start to 7.283 for a sweep of -1.283. Equal
            // angles give a full turn, which also restores the untrimmed conic after fmod has
            // taken its end to 0.
            if (sense.value_or(true)) {
                if (e <= s) {
                    e += two_pi;
                }
            } else if (s <= e) {
                s += two_pi;
            }
        }
        // By the chain rule every order brings one factor of the signed parameter length. For a
        // reversed arc with e - s = 2 the first derivative is scaled by -2 and the second by 4.
        // Order 0 scales by 1, even when the length is zero.
        result = std::pow(sign * (e - s), derivative) * c.evaluate(derivative, s + u * (e - s));
    }
    return transform_derivative(*this, derivative, result);
}

// Gives every edge one unit of the parameter, so a loop of three edges runs from 0 to 3. A whole
// number inside that range belongs to the start of the next edge.
Eigen::Vector3d loop::evaluate(int derivative, double u) const {
    check_order(derivative);
    const auto m = static_cast<double>(children.size());
    if (!(u >= 0.0) || children.empty() || u > m) {
        throw std::runtime_error("Parameter outside of the loop");
    }
    const bool backwards = !orientation.value_or(true);
    if (backwards) {
        u = m - u;
    }
    // The cap keeps u = m on the last edge: with three edges, u = 3 gives k = 2 and a local
    // parameter of 1 rather than an index past the end.
    const double k = std::min(m - 1, std::floor(u));
    Eigen::Vector3d result = evaluate_item(children[static_cast<std::size_t>(k)].get(), derivative, u - k);
    // Running backwards flips the sign once per order, so even orders come out unchanged.
    if (backwards && derivative % 2 == 1) {
        result = -result;
    }
    return transform_derivative(*this, derivative, result);
}

} // namespace kestrum::geom::taxonomy
