/*
 * Builds the 4x4 frame at a parameter u from two underlying functions: each evaluator asks both
 * parts for their frame at the same u and combines them, horizontal with vertical, gradient with
 * cant, or basis with offset. The base class holds the two part evaluators and the composed item.
 * The range comes from that item, not from the parts, while the boundaries are merged from both
 * parts. The derived classes differ in which parts they fetch and how evaluate joins the frames.
 */
#include <cmath>
#include <utility>

#include <Eigen/Core>

#include "construction/merge_boundaries.h"
#include "kestrum/fn_evaluators.h"
#include "kestrum/logger.h"

namespace kestrum::geom {

namespace sd = settings_detail;
using namespace taxonomy;

composed_fn_evaluator::composed_fn_evaluator(const settings& s, std::shared_ptr<const function_item> item,
                                             std::shared_ptr<const function_item> first,
                                             std::shared_ptr<const function_item> second)
    : fn_evaluator(s),
      first_(s, std::move(first), logger::root()),
      second_(s, std::move(second), logger::root()),
      item_(std::move(item)) {}

double composed_fn_evaluator::start() const { return item_->start(); }

double composed_fn_evaluator::end() const { return item_->end(); }

std::vector<double> composed_fn_evaluator::boundaries() const {
    const std::vector<double> first = first_.boundaries();
    const std::vector<double> second = second_.boundaries();
    return impl::merge_boundaries(first, second, start(), end(), settings_.get<sd::Precision>().get());
}

// The item is passed on by copy rather than moved, because the same call still reads it for its
// two parts and the order of argument evaluation is not fixed.
gradient_fn_evaluator::gradient_fn_evaluator(const settings& s, std::shared_ptr<const gradient_function> item)
    : composed_fn_evaluator(s, item, item->get_horizontal(), item->get_vertical()) {}

std::unique_ptr<fn_evaluator> gradient_fn_evaluator::clone() const {
    return std::make_unique<gradient_fn_evaluator>(*this);
}

Eigen::Matrix4d gradient_fn_evaluator::evaluate(double u) const {
    const Eigen::Matrix4d horizontal = first_.evaluate(u);
    Eigen::Matrix4d vertical = second_.evaluate(u);
    // The vertical function's own distance runs along the horizontal course already.
    vertical(0, 3) = 0.0;
    // Its profile, drawn with the elevation along y, stands up with the elevation along z.
    vertical.row(1).swap(vertical.row(2));
    // The row swap alone would mirror the frame; swapping the matching columns as well keeps it
    // right-handed. The translation column is touched by the row swap only.
    vertical.col(1).swap(vertical.col(2));
    return horizontal * vertical;
}

cant_fn_evaluator::cant_fn_evaluator(const settings& s, std::shared_ptr<const cant_function> item)
    : composed_fn_evaluator(s, item, item->get_gradient(), item->get_cant()) {}

std::unique_ptr<fn_evaluator> cant_fn_evaluator::clone() const { return std::make_unique<cant_fn_evaluator>(*this); }

Eigen::Matrix4d cant_fn_evaluator::evaluate(double u) const {
    const Eigen::Matrix4d gradient = first_.evaluate(u);
    const Eigen::Matrix4d cant = second_.evaluate(u);
    const double gradient_slope = gradient(2, 0) / std::hypot(gradient(0, 0), gradient(1, 0));
    const double cant_slope = cant(2, 0) / cant(0, 0);
    // Turning by both angles one after the other would add the angles; the slopes are what add up,
    // so the difference is made good by a turn about the local y axis.
    const double theta = std::atan(gradient_slope + cant_slope) - std::atan(gradient_slope) - std::atan(cant_slope);
    // With slopes 0.5 and 0.5 the wanted angle is atan(1) = 0.785, but the two turns give 0.464 +
    // 0.464 = 0.927, so theta is -0.142. A positive theta tilts the local x axis towards z.
    Eigen::Matrix3d correction;
    correction << std::cos(theta), 0.0, -std::sin(theta),
                  0.0, 1.0, 0.0,
                  std::sin(theta), 0.0, std::cos(theta);
    Eigen::Matrix4d result = Eigen::Matrix4d::Identity();
    result.topLeftCorner<3, 3>() = gradient.topLeftCorner<3, 3>() * correction * cant.topLeftCorner<3, 3>();
    result.block<3, 1>(0, 3) = gradient.block<3, 1>(0, 3);
    // The position is the gradient's, raised by the cant's y translation; the cant's other
    // translations are not used.
    result(2, 3) += cant(1, 3);
    return result;
}

offset_fn_evaluator::offset_fn_evaluator(const settings& s, std::shared_ptr<const offset_function> item)
    : composed_fn_evaluator(s, item, item->get_basis(), item->get_offset()) {}

std::unique_ptr<fn_evaluator> offset_fn_evaluator::clone() const {
    return std::make_unique<offset_fn_evaluator>(*this);
}

Eigen::Matrix4d offset_fn_evaluator::evaluate(double u) const {
    const Eigen::Matrix4d basis = first_.evaluate(u);
    const Eigen::Matrix4d offset = second_.evaluate(u);
    return basis * offset;
}

} // namespace kestrum::geom
