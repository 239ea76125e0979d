// Removing a large common offset from the records mapped up front, and the model's bounds.

#include "conversion/iterator_engine.h"

#include "kestrum/converter.h"
#include "kestrum/library_call.h"
#include "kestrum/logger.h"
#include "kestrum/taxonomy.h"
#include "kestrum/triangulation.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <charconv>
#include <limits>
#include <stdexcept>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

namespace kestrum::geom {

namespace {

using settings_detail::ApplyOffset;
using settings_detail::IteratorOutput;
using settings_detail::MaxOffset;
using settings_detail::NoParallelMapping;
using settings_detail::OffsetApplied;
using settings_detail::TRIANGULATED;

// A point with its distance from the origin as weight. The default weight of 0 stands for "nothing
// far" and loses the strict comparison in weigh to a far child.
struct weighted_point {
    double weight = 0.0;
    Eigen::Vector3d point = Eigen::Vector3d::Zero();
};

std::string fixed6(double v) {
    // The largest double has 309 digits before the point; with a sign, the point and six decimals
    // that makes 317 characters, so the buffer always suffices and the error code needs no check.
    char text[400];
    const auto end = std::to_chars(text, text + sizeof text, v, std::chars_format::fixed, 6).ptr;
    return std::string(text, end);
}

Eigen::Matrix4d translation(const Eigen::Vector3d& v) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.block<3, 1>(0, 3) = v;
    return m;
}

// The placement of a record's items: that of its only product, else the identity.
Eigen::Matrix4d record_matrix(const geometry_conversion_result& record) {
    if (record.placed_products.size() == 1 && record.placed_products.front().second) {
        return record.placed_products.front().second->ccomponents();
    }
    return Eigen::Matrix4d::Identity();
}

Eigen::Vector3d shell_point(const taxonomy::shell& s, const Eigen::Matrix4d& m) {
    return (m * s.centroid()->ccomponents().homogeneous()).template head<3>();
}

// The farthest part of an item placed by `m`, or weight 0 when nothing lies beyond `limit`.
weighted_point weigh(const std::shared_ptr<taxonomy::item>& item, Eigen::Matrix4d m, double limit) {
    // A shell is judged by its placed centroid, not by a translation, so large coordinates held in
    // the geometry itself are noticed too.
    if (const auto s = taxonomy::dcast<taxonomy::shell>(item)) {
        const Eigen::Vector3d p = shell_point(*s, m);
        return p.norm() > limit ? weighted_point{p.norm(), p} : weighted_point{};
    }
    const auto g = taxonomy::dcast<taxonomy::geom_item>(item);
    if (g && g->matrix) {
        // The matrix was passed by value, so accumulating into it here leaves the caller's copy
        // intact for the siblings still to be visited.
        m = m * g->matrix->ccomponents();
    }
    const Eigen::Vector3d t = m.block<3, 1>(0, 3);
    // The first far placement on the way down answers for everything beneath it. The descent in
    // shift stops at the same level, so what is measured here is what gets moved there.
    if (t.norm() > limit) {
        return {t.norm(), t};
    }
    weighted_point best;
    if (const auto c = taxonomy::dcast<taxonomy::collection>(item)) {
        for (const auto& child : c->children) {
            const weighted_point w = weigh(child, m, limit);
            if (w.weight > best.weight) {
                best = w;
            }
        }
    }
    return best;
}

// Moves the far parts of an item placed by `m` by `o` in the coordinates `m` leads to. A
// placement keeps its rotation: it is only preceded by the offset expressed in those
// coordinates. Each placement object moves at most once, however many records share it.
void shift(const std::shared_ptr<taxonomy::item>& item, const Eigen::Matrix4d& m, const Eigen::Vector3d& o,
           double limit, std::unordered_set<const void*>& moved) {
    // The translation is applied inside m, so the offset is first turned back by m's linear part.
    // If m rotates by 90 degrees about z, an offset of (-100, 0, 0) becomes (0, 100, 0) locally,
    // which m turns into (-100, 0, 0) again.
    const Eigen::Vector3d local_offset = m.block<3, 3>(0, 0).inverse() * o;
    const auto g = taxonomy::dcast<taxonomy::geom_item>(item);
    if (const auto s = taxonomy::dcast<taxonomy::shell>(item)) {
        // The distance test comes first, so only far shells are recorded; the insertion then fails
        // for a shell that was already moved through another record.
        if (shell_point(*s, m).norm() > limit && moved.insert(s.get()).second) {
            const Eigen::Matrix4d& old = s->matrix ? s->matrix->ccomponents() : Eigen::Matrix4d::Identity();
            // The shell gets a new matrix object and the old one is left as it was, for whoever
            // else holds it. That is why the shell, not its matrix, is the key in the set.
            s->matrix = taxonomy::make<taxonomy::matrix4>(translation(local_offset) * old);
        }
        return;
    }
    Eigen::Matrix4d inner = m;
    if (g && g->matrix) {
        inner = m * g->matrix->ccomponents();
    }
    if (g && inner.block<3, 1>(0, 3).norm() > limit) {
        // An item without a matrix can still be far through m alone, and then needs one of its own
        // to carry the shift.
        if (!g->matrix) {
            g->matrix = taxonomy::make<taxonomy::matrix4>();
        }
        if (moved.insert(g->matrix.get()).second) {
            Eigen::Matrix4d& components = g->matrix->components();
            components = translation(local_offset) * components;
        }
        // The children lie inside the matrix handled above, so descending further would shift them
        // a second time.
        return;
    }
    if (const auto c = taxonomy::dcast<taxonomy::collection>(item)) {
        for (const auto& child : c->children) {
            shift(child, inner, o, limit, moved);
        }
    }
}

} // namespace

// Settles on one offset, adds it to the far product placements, and pushes it down into the items
// of records that have a product whose placement was not moved. The offset is the one in
// ApplyOffset or, failing that, the negated far point of the record with the median weight.
// Returns null, with nothing moved, when MaxOffset is unset or no offset can be derived.
std::shared_ptr<taxonomy::direction3> iterator::remove_offset_() {
    impl::iterator_engine& e = *engine_;
    const auto& max_offset = e.settings_.get<MaxOffset>();
    if (!max_offset.value) {
        return nullptr;
    }
    if (!e.settings_.get<NoParallelMapping>().get()) {
        throw std::runtime_error(
            "remove_offset() can only be called with defer-processing-first-element and no-parallel-mapping settings");
    }
    const double limit = *max_offset.value;

    Eigen::Vector3d o;
    if (const auto& given = e.settings_.get<ApplyOffset>(); given.value) {
        if (given.value->size() != 3) {
            throw std::runtime_error("ApplyOffset setting must be a vector of size 3");
        }
        o = Eigen::Vector3d((*given.value)[0], (*given.value)[1], (*given.value)[2]);
    } else {
        if (e.tasks_.empty()) {
            return nullptr;
        }
        std::vector<weighted_point> points;
        std::vector<double> weights;
        for (const auto& record : e.tasks_) {
            points.push_back(weigh(record.item, record_matrix(record), limit));
            weights.push_back(points.back().weight);
        }
        // The upper median: with a limit of 100, weights of 0, 0, 500 and 900 select 500. A single
        // stray record far from the rest therefore does not decide the offset.
        const auto middle = weights.begin() + static_cast<std::ptrdiff_t>(weights.size() / 2);
        // A NaN weight sorts last, so the selection stays well defined; it then matches no record.
        std::nth_element(weights.begin(), middle, weights.end(), [](double a, double b) {
            return std::isnan(b) ? !std::isnan(a) : a < b;
        });
        // nth_element has reordered the weights but not the points, so the record is found again
        // by its value; the first of several equal ones is taken.
        const auto chosen =
            std::find_if(points.begin(), points.end(), [&](const weighted_point& w) { return w.weight == *middle; });
        if (chosen == points.end()) {
            return nullptr;
        }
        // Negated so that the chosen point lands on the origin: (5000, 0, 0) gives an offset of
        // (-5000, 0, 0). A median weight of 0 gives a zero offset.
        o = -chosen->point;
    }

    std::unordered_set<const void*> moved;
    // Whether each product placement was far before anything moved, so that a placement shared
    // by several records is judged once.
    std::unordered_map<const taxonomy::matrix4*, bool> far;
    for (auto& record : e.tasks_) {
        // This matrix matters only if shift runs, which takes a product placement that is missing
        // or near. It is then the identity or a placement that was not moved, so distances
        // measured with it are still the original ones.
        const Eigen::Matrix4d m = record_matrix(record);
        bool any_near = false;
        for (auto& [product, placement] : record.placed_products) {
            // There is no matrix here to take the offset, so the item has to be checked for far
            // parts instead.
            if (!placement) {
                any_near = true;
                continue;
            }
            // A placement seen before keeps its first verdict. Testing it again would go wrong:
            // moved from 5000 to 0 it would look near, and the item would be shifted on top of it.
            const auto [at, first] = far.emplace(placement.get(), false);
            if (first) {
                Eigen::Matrix4d& components = placement->components();
                at->second = components.block<3, 1>(0, 3).norm() > limit;
                if (at->second) {
                    // The translation column is already in the outer coordinates, so the offset is
                    // added as it is, without the turning that shift needs.
                    components.block<3, 1>(0, 3) += o;
                }
            }
            any_near = any_near || !at->second;
        }
        if (any_near) {
            shift(record.item, m, o, limit, moved);
        }
    }

    // The number logged is that of all records examined, whether or not anything in them moved.
    e.logger_->message(kestrum::logger::notice, "SYS", 29,
                     "Removed large offsets within " + std::to_string(e.tasks_.size()) + " products", express::base());
    e.logger_->message(kestrum::logger::notice, "SYS", 30,
                     "Offset applied (" + fixed6(o.x()) + "," + fixed6(o.y()) + "," + fixed6(o.z()) + ")",
                     express::base());
    e.settings_.get<OffsetApplied>().value = std::vector<double>{o.x(), o.y(), o.z()};
    return taxonomy::make<taxonomy::direction3>(o);
}

// Without geometry the box covers only the placement origins of the products and ignores the
// extent of their shapes. With geometry it starts at the iterator's current element and advances
// to the end, so the iterator is used up afterwards.
void iterator::compute_bounds(bool with_geometry) {
    const kestrum::impl::library_call call;
    impl::iterator_engine& e = *engine_;
    constexpr double inf = std::numeric_limits<double>::infinity();
    // The box starts inside out, so the first point sets both corners. If no point is included, it
    // stays that way, with the minimum above the maximum.
    e.bounds_min_.components() = Eigen::Vector3d(inf, inf, inf);
    e.bounds_max_.components() = Eigen::Vector3d(-inf, -inf, -inf);
    const auto include = [&e](const Eigen::Vector3d& p) {
        e.bounds_min_.components() = e.bounds_min_.ccomponents().cwiseMin(p);
        e.bounds_max_.components() = e.bounds_max_.ccomponents().cwiseMax(p);
    };
    if (!with_geometry) {
        std::vector<geometry_conversion_task> tasks;
        e.converter_->mapping->get_representations(tasks, e.filters_);
        for (const auto& task : tasks) {
            for (const auto& product : task.products) {
                const auto g = taxonomy::cast<taxonomy::geom_item>(e.converter_->mapping->map(product));
                // A product without a matrix counts as placed at the origin.
                include(g->matrix ? Eigen::Vector3d(g->matrix->ccomponents().block<3, 1>(0, 3))
                                  : Eigen::Vector3d::Zero());
            }
        }
        return;
    }
    if (e.settings_.get<IteratorOutput>().get() != TRIANGULATED) {
        throw std::runtime_error("compute_bounds with geometry needs triangulated iterator output");
    }
    for (;;) {
        const std::unique_ptr<element> taken = get();
        const auto& tr = taken->transformation;
        const auto& placement = tr.file_units_matrix ? tr.file_units_matrix : tr.matrix;
        const Eigen::Matrix4d m = placement ? placement->ccomponents() : Eigen::Matrix4d::Identity();
        // The cast is unchecked and relies on the test for triangulated output above.
        const auto& verts = static_cast<const triangulation_element&>(*taken).geometry->verts;
        // The coordinates lie flat as x, y, z. An incomplete triple at the end is ignored: with 7
        // values the loop runs for i = 0 and 3.
        for (std::size_t i = 0; i + 2 < verts.size(); i += 3) {
            include((m * Eigen::Vector4d(verts[i], verts[i + 1], verts[i + 2], 1.0)).head<3>());
        }
        if (next().expired()) {
            break;
        }
    }
}

} // namespace kestrum::geom
