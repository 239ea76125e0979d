#include "kestrum/helmert_curve_point.h"

#include <cmath>
#include <complex>

#include <boost/math/policies/policy.hpp>
#include <boost/math/quadrature/gauss_kronrod.hpp>

namespace kestrum::geom {

namespace {

// Non-finite integrands give non-finite results instead of exceptions.
using quiet = boost::math::policies::policy<boost::math::policies::domain_error<boost::math::policies::ignore_error>,
                                            boost::math::policies::evaluation_error<boost::math::policies::ignore_error>>;

} // namespace

std::vector<double> helmert_curve_point(double a, double b, double c, double d) {
    const auto heading = [a, b, c](double s) {
        double theta = 0.0;
        if (a != 0.0) {
            theta += s / a;
        }
        if (b != 0.0) {
            theta += b * s * s / (2.0 * std::pow(std::abs(b), 3));
        }
        if (c != 0.0) {
            theta += s * s * s / (3.0 * c * c * c);
        }
        return theta;
    };
    // The position is the integral of the unit tangent over the length, taken over [0, 1] with the
    // length factored out.
    const auto tangent = [&heading, d](double t) { return std::polar(1.0, heading(t * d)); };
    double error = 0.0;
    double l1 = 0.0;
    const std::complex<double> integral =
        boost::math::quadrature::gauss_kronrod<double, 15, quiet>::integrate(tangent, 0.0, 1.0, 15, 1e-12, &error, &l1);
    return {d * integral.real(), d * integral.imag(), heading(d)};
}

} // namespace kestrum::geom
