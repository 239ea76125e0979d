/*
 * Evaluates a B-spline curve and its derivatives at one parameter, in homogeneous coordinates.
 * bspline_knot_vector checks the curve's counts and expands its distinct knots into the full
 * vector that homogeneous_derivatives reads. That function finds the knot span of u, builds the p
 * + 1 basis functions belonging to it with their derivatives, and sums the matching control
 * columns. It checks nothing itself, so the counts must already agree, and it leaves the division
 * by the weight to its caller.
 */
#include "construction/bspline_basis.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace kestrum::geom::impl {

std::vector<double> bspline_knot_vector(const taxonomy::bspline_curve& c) {
    const std::size_t distinct = std::min(c.knots.size(), c.multiplicities.size());
    std::int64_t total = 0;
    for (std::size_t i = 0; i < distinct; ++i) {
        total += std::max(0, c.multiplicities[i]);
    }
    const auto points = static_cast<std::int64_t>(c.control_points.size());
    const std::int64_t degree = c.degree;
    // A cubic with 4 control points and knots {0, 1} of multiplicities {4, 4} passes, since 8 = 4
    // + 3 + 1. Negative multiplicities count as zero here and in the expansion below.
    const bool consistent = degree > 0 && points >= degree + 1 && total == points + degree + 1 &&
                            (!c.weights || c.weights->size() == c.control_points.size());
    if (!consistent) {
        throw std::runtime_error("Inconsistent B-spline curve definition");
    }
    std::vector<double> knots;
    knots.reserve(static_cast<std::size_t>(total));
    for (std::size_t i = 0; i < distinct; ++i) {
        knots.insert(knots.end(), static_cast<std::size_t>(std::max(0, c.multiplicities[i])), c.knots[i]);
    }
    return knots;
}

Eigen::Matrix4Xd homogeneous_derivatives(const std::vector<double>& knots, const Eigen::Matrix4Xd& control,
                                         int degree, int order, double u) {
    const int p = degree;
    const auto n = static_cast<int>(control.cols());
    // The last span in [p, n - 1] whose knot is not above u; u at the end knot uses the last span.
    const auto found = std::upper_bound(knots.begin() + p + 1, knots.begin() + n, u);
    // With p = 3 and n = 5 only knots[4] is searched, so the span is 3 or 4 and the control
    // columns span - p to span stay within 0 to 4.
    const int span = static_cast<int>(found - knots.begin()) - 1;

    // Basis functions and their derivatives by the triangular scheme of de Boor and Cox, kept in
    // (p + 1) x (p + 1) tables: ndu holds the functions of every degree below the diagonal and the
    // knot differences above it.
    Eigen::MatrixXd ndu(p + 1, p + 1);
    Eigen::VectorXd left(p + 1);
    Eigen::VectorXd right(p + 1);
    ndu(0, 0) = 1.0;
    for (int j = 1; j <= p; ++j) {
        left(j) = u - knots[span + 1 - j];
        right(j) = knots[span + j] - u;
        double saved = 0.0;
        for (int r = 0; r < j; ++r) {
            // u cancels out: this is knots[span + r + 1] - knots[span + 1 - j + r]. Row j keeps
            // these differences as divisors for the derivatives, while column j receives the
            // functions of degree j.
            ndu(j, r) = right(r + 1) + left(j - r);
            const double temp = ndu(r, j - 1) / ndu(j, r);
            ndu(r, j) = saved + right(r + 1) * temp;
            saved = left(j - r) * temp;
        }
        ndu(j, j) = saved;
    }

    Eigen::MatrixXd ders = Eigen::MatrixXd::Zero(order + 1, p + 1);
    for (int j = 0; j <= p; ++j) {
        ders(0, j) = ndu(j, p);
    }
    // Two rows suffice because the coefficients of derivative k need only those of k - 1; s1 and
    // s2 swap roles after each order.
    Eigen::MatrixXd a(2, p + 1);
    for (int r = 0; r <= p; ++r) {
        int s1 = 0;
        int s2 = 1;
        a(0, 0) = 1.0;
        for (int k = 1; k <= order; ++k) {
            double d = 0.0;
            const int rk = r - k;
            const int pk = p - k;
            if (r >= k) {
                a(s2, 0) = a(s1, 0) / ndu(pk + 1, rk);
                d = a(s2, 0) * ndu(rk, pk);
            }
            // The limits keep rk + j within 0 to pk, the functions that exist at degree pk.
            const int j1 = rk >= -1 ? 1 : -rk;
            const int j2 = (r - 1 <= pk) ? k - 1 : p - r;
            for (int j = j1; j <= j2; ++j) {
                a(s2, j) = (a(s1, j) - a(s1, j - 1)) / ndu(pk + 1, rk + j);
                d += a(s2, j) * ndu(rk + j, pk);
            }
            if (r <= pk) {
                a(s2, k) = -a(s1, k - 1) / ndu(pk + 1, r);
                d += a(s2, k) * ndu(r, pk);
            }
            ders(k, r) = d;
            std::swap(s1, s2);
        }
    }
    // The tables leave out the factor p (p - 1) ... (p - k + 1); for a cubic the rows are scaled
    // by 3, 6 and 6.
    double factor = p;
    for (int k = 1; k <= order; ++k) {
        ders.row(k) *= factor;
        factor *= p - k;
    }

    Eigen::Matrix4Xd result = Eigen::Matrix4Xd::Zero(4, order + 1);
    for (int k = 0; k <= order; ++k) {
        for (int j = 0; j <= p; ++j) {
            result.col(k) += ders(k, j) * control.col(span - p + j);
        }
    }
    return result;
}

} // namespace kestrum::geom::impl
