// Loft sections brought into correspondence: boundaries in one order, edges with the segment
// counts of the first section, and curved edges that differ between sections made straight.

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "construction/shape_helpers.h"
#include "construction/curve_trims.h"
#include "construction/loft_sections.h"
#include "construction/polygonal.h"
#include "kestrum/taxonomy/order.h"
#include "kestrum/taxonomy/topology.h"

namespace kestrum::geom::taxonomy {

namespace {

using impl::polygonal;

const char* const incompatible_types = "Incompatible loft section types: expected corresponding faces or loops";

// An empty edge pointer is a boundary without a curve: it has nothing to polygonise.
const std::vector<impl::boundary>& with_every_edge(const std::vector<impl::boundary>& boundaries) {
    for (const auto& b : boundaries) {
        const auto& edges = b.loop->children;
        if (std::find(edges.begin(), edges.end(), nullptr) != edges.end()) {
            throw std::runtime_error("Unsupported curve basis");
        }
    }
    return boundaries;
}

// Lists the boundaries of one section, or throws when it is not of the sort `faces` asks for; a
// null section ends at the last throw. A face without a basis is accepted as planar.
std::vector<impl::boundary> boundaries_of(const std::shared_ptr<geom_item>& section, bool faces) {
    if (section && section->kind() == kinds::face) {
        if (!faces) {
            throw std::runtime_error(incompatible_types);
        }
        const auto& f = static_cast<const face&>(*section);
        if (f.basis && f.basis->kind() != kinds::plane) {
            throw std::runtime_error("Loft sections must be planar");
        }
        // An empty loop pointer is no boundary of any kind.
        if (std::find(f.children.begin(), f.children.end(), nullptr) != f.children.end()) {
            throw std::runtime_error(incompatible_types);
        }
        // The reference that with_every_edge returns points into a temporary, which is still alive
        // while the by-value result is copied from it.
        return with_every_edge(impl::face_boundaries(f));
    }
    if (section && section->kind() == kinds::loop && !faces) {
        return with_every_edge({impl::loop_boundary(std::static_pointer_cast<loop>(section))});
    }
    throw std::runtime_error(incompatible_types);
}

// Both trims parameters on a circle or an ellipse, one full turn apart.
bool full_turn(const trimmed_curve& e) {
    const double* a = std::get_if<double>(&e.start);
    const double* b = std::get_if<double>(&e.end);
    return e.basis && (e.basis->kind() == kinds::circle || e.basis->kind() == kinds::ellipse) && a && b &&
           std::abs(std::abs(*b - *a) - impl::two_pi) < 1e-9;
}

// What the first pass of make_compatible_sections decides for one boundary, with one entry per
// edge of the reference loop: the segment count, and whether the edge is replaced by straight
// pieces. Both lists stay empty for a boundary with vertex tags.
struct boundary_plan {
    std::vector<std::int32_t> segments;
    std::vector<bool> sampled;
};

} // namespace

// Works in two passes. The first compares every section with the first one and records a plan per
// boundary, throwing on any mismatch; the second builds a new loft from copies and applies the
// plans. The sections of this loft are not modified.
std::shared_ptr<loft> loft::make_compatible_sections(const settings& s) const {
    if (children.empty()) {
        throw std::runtime_error("Loft has no sections");
    }
    // A null first section gives false here and is then refused by boundaries_of.
    const bool faces = children.front() && children.front()->kind() == kinds::face;
    std::vector<std::vector<impl::boundary>> boundaries;
    for (const auto& section : children) {
        boundaries.push_back(boundaries_of(section, faces));
        // Refusing an empty list also guarantees the front loop that the second pass takes for
        // loop sections.
        if (boundaries.back().empty() || boundaries.back().size() != boundaries.front().size()) {
            throw std::runtime_error("Loft profile boundary counts differ");
        }
    }

    // Bound only once the outer vector is complete, since a later push_back could move its
    // elements and leave the reference dangling.
    const auto& reference = boundaries.front();
    std::vector<boundary_plan> plans(reference.size());
    for (std::size_t b = 0; b < reference.size(); ++b) {
        const loop& r = *reference[b].loop;
        const bool tagged = r.vertex_tags.has_value();
        const std::string number = std::to_string(b + 1);
        for (const auto& section : boundaries) {
            const loop& l = *section[b].loop;
            // Unset orientations read as true, so an unset one matches an explicit true.
            if (l.vertex_tags.has_value() != tagged || l.closed != r.closed ||
                section[b].exterior != reference[b].exterior ||
                l.orientation.value_or(true) != r.orientation.value_or(true)) {
                throw std::runtime_error("Incompatible loft boundary " + number +
                                         ": tags, closure, exterior or orientation differ");
            }
            // Untagged edges correspond by index alone, so the counts must match; this also keeps
            // children[e] below in range for every section. Tagged boundaries may differ in edge
            // count.
            if (!tagged && l.children.size() != r.children.size()) {
                throw std::runtime_error("Loft boundary " + number + " edge counts differ without corresponding tags");
            }
            if (tagged && !polygonal(section[b].loop)) {
                throw std::runtime_error("Curved loft boundaries with vertex tags are not supported");
            }
        }
        if (tagged) {
            continue;
        }
        for (std::size_t e = 0; e < r.children.size(); ++e) {
            const auto& first = r.children[e];
            bool curved = !polygonal(first);
            bool identical = true;
            for (const auto& section : boundaries) {
                const auto& other = section[b].loop->children[e];
                if (other->orientation.value_or(true) != first->orientation.value_or(true)) {
                    throw std::runtime_error("Loft boundary " + number + " edge " + std::to_string(e + 1) +
                                             " orientations differ");
                }
                // Closed curves must start at the same place, or their samples would pair up
                // twisted. std::remainder folds whole turns away: starts of 0 and two_pi agree,
                // while 0 and a quarter turn are refused. std::get cannot throw here, as full_turn
                // has found both starts to be parameters.
                if (full_turn(*first) && full_turn(*other) &&
                    (first->sense.value_or(true) != other->sense.value_or(true) ||
                     std::abs(std::remainder(std::get<double>(first->start) - std::get<double>(other->start),
                                             impl::two_pi)) > 1e-9)) {
                    throw std::runtime_error("Loft closed-edge seams or sweep directions do not correspond");
                }
                curved = curved || !polygonal(other);
                identical = identical && equal_functor()(first, other);
            }
            // A curve that is equal in every section stays a curve; one that differs in any
            // section is made straight in all of them, including sections where that edge was
            // already straight.
            plans[b].sampled.push_back(curved && !identical);
            const auto n = static_cast<std::int32_t>(first->to_polygon(s).size());
            std::int32_t count = n - 1;
            // A straight first edge facing a curve elsewhere says too little about sampling, so it
            // gets at least 3 segments: 2 points give a count of 1, which becomes 3, while a count
            // of 5 is kept.
            if (curved && polygonal(first)) {
                if (count < 4) {
                    count = 3;
                }
            } else if (n < 2) {
                throw std::runtime_error("Loft edge has no usable sampling interval");
            }
            plans[b].segments.push_back(count);
        }
    }

    auto result = std::make_shared<loft>(*this);
    impl::copy_placed_fields(*result, *this);
    result->axis = axis;
    // Empties only the copy's list, which is refilled below with the adjusted sections.
    result->children.clear();
    for (std::size_t i = 0; i < children.size(); ++i) {
        std::vector<std::shared_ptr<loop>> loops;
        for (std::size_t j = 0; j < boundaries[i].size(); ++j) {
            const loop& source = *boundaries[i][j].loop;
            auto copy = std::make_shared<loop>(source);
            impl::copy_placed_fields(*copy, source);
            copy->children.clear();
            for (std::size_t k = 0; k < source.children.size(); ++k) {
                // A fresh edge, so that setting segments does not reach the source edge, which
                // other owners may share.
                auto e = std::make_shared<edge>(*source.children[k]);
                // Tagged boundaries have empty plans, so indexing them must be avoided. Testing
                // the source loop is enough because the first pass made all sections agree on
                // having tags.
                if (!source.vertex_tags) {
                    e->segments = plans[j].segments[k];
                    if (plans[j].sampled[k]) {
                        // The segment count must be set before this call so that it is in place
                        // when the edge is sampled. Each pair of neighbouring points becomes one
                        // edge: 4 points give 3, and the loop then has more edges than its source.
                        const auto points = e->to_polygon(s);
                        for (std::size_t p = 1; p < points.size(); ++p) {
                            copy->children.push_back(
                                impl::straight_edge(points[p - 1].ccomponents(), points[p].ccomponents()));
                        }
                        continue;
                    }
                }
                copy->children.push_back(std::move(e));
            }
            loops.push_back(std::move(copy));
        }
        if (faces) {
            // The cast holds because boundaries_of has refused every section that is not a face
            // when `faces` is true.
            const auto& source = static_cast<const face&>(*children[i]);
            auto f = std::make_shared<face>(source);
            impl::copy_placed_fields(*f, source);
            f->children = std::move(loops);
            result->children.push_back(std::move(f));
        } else {
            result->children.push_back(std::move(loops.front()));
        }
    }
    return result;
}

} // namespace kestrum::geom::taxonomy
