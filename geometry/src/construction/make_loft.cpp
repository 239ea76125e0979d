// Lofts from cross sections: the sections are made compatible, the directrix domain between
// the first and the last cross section is sampled within the mesher deflections, and one placed
// section is interpolated at every sample.

#include "kestrum/loft_builder.h"

#include <algorithm>
#include <cmath>
#include <charconv>
#include <limits>
#include <stdexcept>
#include <string>

#include "construction/curve_trims.h"
#include "construction/section_interpolation.h"
#include "kestrum/deflection_samples.h"
#include "kestrum/logger.h"

namespace kestrum::geom {

using namespace taxonomy;
namespace sd = settings_detail;

namespace {

// Stands for "no further distance", both after the last cross section and after the last sample.
constexpr double infinity = std::numeric_limits<double>::infinity();

// Six digits after the decimal point, whatever the process locale.
std::string fixed(double value) {
    // The largest double has 309 digits before the point; with sign, point and six decimals that
    // is 317 characters, so the buffer cannot be too short.
    char text[400];
    return std::string(text, std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 6).ptr);
}

} // namespace

// Throws for input that cannot form a loft, but returns null when the sections and the curve do
// not overlap or when a section cannot be interpolated. Sorting and profile replacement happen on
// a copy, so the caller's sections keep their order and profiles.
std::shared_ptr<loft> make_loft(const settings& s, express::base instance,
                                const std::shared_ptr<function_item>& directrix, std::vector<cross_section>& sections,
                                kestrum::logger& log) {
    impl::loft_context context;
    context.sections = sections;
    std::sort(context.sections.begin(), context.sections.end());
    auto& sorted = context.sections;
    const std::size_t n = sorted.size();
    if (n < 2) {
        throw std::runtime_error("Loft requires at least two cross sections");
    }
    // A temporary loft carries the profiles through make_compatible_sections() in sorted order.
    // The results are written back by index, so they must come back in that same order.
    loft profiles;
    for (const auto& c : sorted) {
        profiles.children.push_back(c.profile);
    }
    const auto compatible = profiles.make_compatible_sections(s);
    for (std::size_t i = 0; i < n; ++i) {
        sorted[i].profile = compatible->children[i];
    }
    if (!directrix) {
        throw std::runtime_error("Loft requires a directrix");
    }
    const function_item_evaluator evaluator(s, directrix, kestrum::logger::root());
    const double first = sorted.front().distance;
    const double last = sorted.back().distance;
    // The domain is the overlap of the sections' range with the curve. Sections at -2 and 12 on a
    // curve of length 10 give 0 to 10; sections at 12 and 15 give 12 to 10, which is empty.
    const double start = std::max(first, 0.0);
    const double end = std::min(last, directrix->length());
    // Written as a negated comparison so that a NaN difference also counts as empty.
    if (!(end - start >= 1e-9)) {
        log.message(kestrum::logger::warning, "GEO", 40,
                    "Empty sweep domain with start at " + fixed(first) + " end at " + fixed(last) +
                        " and curve domain length " + fixed(directrix->length()),
                    instance);
        return nullptr;
    }
    // The first section would be blended between two profiles at one place.
    if (sorted[0].distance == sorted[1].distance) {
        throw std::runtime_error("Loft cross sections 1 and 2 stand at the same distance");
    }
    for (const auto& c : sorted) {
        context.distances.push_back(c.distance);
    }
    // The list ends up one longer than the sections, so the last section has a following distance
    // as well.
    context.distances.push_back(infinity);
    context.log = &log;
    context.instance = instance;
    context.conversion = &s;
    // The context only points to the evaluator, settings and log, which is sound as long as it
    // does not outlive this call.
    context.evaluator = &evaluator;
    const auto clamp = [&](double d) { return std::clamp(d, start, end); };
    // Frames are computed only if some section has its own orientation, but then for every
    // section, so that they share the sections' indices. Distances are clamped because a section
    // may stand beyond the ends of the curve.
    if (std::any_of(sorted.begin(), sorted.end(), [](const auto& c) { return c.orientation.has_value(); })) {
        for (const auto& c : sorted) {
            context.frames.push_back(evaluator.evaluate(clamp(c.distance)));
        }
    }

    // Collected unsorted and possibly with repeats, as a section may stand on a curve boundary.
    // The strict comparisons below keep the two ends from being added again.
    std::vector<double> breakpoints{start, end};
    for (double b : evaluator.boundaries()) {
        if (b > start && b < end) {
            breakpoints.push_back(b);
        }
    }
    for (const auto& c : sorted) {
        if (c.distance > start && c.distance < end) {
            breakpoints.push_back(c.distance);
        }
    }
    bool failed = false;
    // Sampling the profile outlines along with the directrix lets the deflection limits apply to
    // the lofted shape, not just to the curve.
    const auto sampler = [&](double t) {
        sampled_section sample;
        sample.position = evaluator.evaluate(t).block<3, 1>(0, 3);
        // The sampler cannot stop deflection_samples(), so a failure is only noted. Later samples
        // skip the interpolation, and the parameters are discarded afterwards.
        if (!failed) {
            if (const auto section = impl::interpolate_section(context, t, infinity)) {
                sample.polylines = section_points(section);
            } else {
                failed = true;
            }
        }
        return sample;
    };
    const std::vector<double> parameters =
        deflection_samples(breakpoints, sampler, s.get<sd::MesherLinearDeflection>().get(),
                           s.get<sd::MesherAngularDeflection>().get(), s.get<sd::Precision>().get());
    if (failed) {
        return nullptr;
    }
    auto result = make<loft>();
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        const double next = i + 1 < parameters.size() ? parameters[i + 1] : infinity;
        // Interpolated afresh, because only now is the following parameter known; the sampler had
        // to pass infinity. This call can therefore fail on its own and is checked again.
        auto section = impl::interpolate_section(context, parameters[i], next);
        if (!section) {
            return nullptr;
        }
        result->children.push_back(std::move(section));
    }
    return result;
}

// Gives one polyline for each loop that has points. A null item, or one that is neither face nor
// loop, gives an empty list, whereas a null loop inside a face throws.
std::vector<std::vector<Eigen::Vector3d>> section_points(const std::shared_ptr<geom_item>& item) {
    std::vector<std::vector<Eigen::Vector3d>> result;
    // The outlines are taken with default settings, independent of those passed to make_loft().
    const settings unset;
    std::vector<std::shared_ptr<loop>> loops;
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    const bool is_face = item && item->kind() == kinds::face;
    if (is_face) {
        loops = static_cast<const face&>(*item).children;
        if (const Eigen::Matrix4d* placement = impl::placement_of(*item)) {
            m = *placement;
        }
    } else if (item && item->kind() == kinds::loop) {
        loops.push_back(std::static_pointer_cast<loop>(item));
    } else {
        return result;
    }
    for (const auto& l : loops) {
        if (!l) {
            throw std::runtime_error("Unsupported curve basis");
        }
        std::vector<Eigen::Vector3d> points;
        for (const auto& p : l->to_polygon(unset)) {
            points.push_back(impl::transform_point(m, p.ccomponents()));
        }
        // Must come before the closing test, which reads the first and last points.
        if (points.empty()) {
            continue;
        }
        if (is_face && !l->closed && (points.front() - points.back()).norm() > 1e-9) {
            points.push_back(points.front());
        }
        result.push_back(std::move(points));
    }
    return result;
}

} // namespace kestrum::geom
