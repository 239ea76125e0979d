// The tree plug-in "aabb": keeps each element's world-space bounding box, taken from its
// triangulation, and answers box and point selections by scanning them. Every other operation
// keeps the interface's refusal.

#include "common/plugin_entry.h"
#include "kestrum/element.h"
#include "kestrum/exception.h"
#include "kestrum/taxonomy/values.h"
#include "kestrum/tree_registry.h"
#include "kestrum/triangulation.h"

#include <algorithm>
#include <limits>

namespace {

using kestrum::geom::tree;
using kestrum::geom::trees::tree_registry;

// Elements go in one at a time and leave only a box and a product in `boxes_`; the selections read
// nothing else, so a later change to an element's geometry or placement is not seen.
class aabb_tree : public tree {
public:
    std::string backend_name() const override { return "aabb"; }

    void add_element(kestrum::geom::element* e) override {
        // The cast gives null for a null `e` as well as for an element of another type, so both
        // end in the exception below.
        const auto* t = dynamic_cast<const kestrum::geom::triangulation_element*>(e);
        if (!t || !t->geometry) {
            throw kestrum::exception("The aabb tree takes triangulated elements only");
        }
        const std::vector<double>& v = t->geometry->verts;
        // An element without vertices is accepted but gets no entry, so no selection ever finds
        // it.
        if (v.empty()) {
            return;
        }
        const Eigen::Matrix4d m =
            t->transformation.matrix ? t->transformation.matrix->ccomponents() : Eigen::Matrix4d::Identity();
        constexpr double inf = std::numeric_limits<double>::infinity();
        // Starts inside out so that the first vertex sets both corners: with x values 2 then -1,
        // the minimum goes inf, 2, -1 and the maximum -inf, 2, 2.
        box b{point{inf, inf, inf}, point{-inf, -inf, -inf}};
        for (std::size_t i = 0; i + 2 < v.size(); i += 3) {
            // Each vertex is placed before it is measured, which keeps the box tight under a
            // rotation; turning a finished local box would give a looser one.
            const Eigen::Vector3d world =
                m.block<3, 3>(0, 0) * Eigen::Vector3d(v[i], v[i + 1], v[i + 2]) + m.block<3, 1>(0, 3);
            for (int k = 0; k < 3; ++k) {
                b[0][k] = std::min(b[0][k], world(k));
                b[1][k] = std::max(b[1][k], world(k));
            }
        }
        // Nothing looks for duplicates: a product added twice has two entries and can be returned
        // twice.
        boxes_.push_back({b, e->product});
    }

    // Products whose box meets the bounds, or lies inside them when `completely_within`.
    std::vector<express::base> select_box(const box& bounds, bool completely_within) const override {
        std::vector<express::base> found;
        for (const auto& [b, product] : boxes_) {
            bool take = true;
            for (int k = 0; k < 3; ++k) {
                // The comparisons include equality, so touching counts. On one axis, bounds 0..1
                // and a box 1..2 meet (1 <= 1 and 0 <= 2), but the box is not within them (2 <= 1
                // fails). One failing axis rejects the box.
                take = take && (completely_within ? bounds[0][k] <= b[0][k] && b[1][k] <= bounds[1][k]
                                                  : b[0][k] <= bounds[1][k] && bounds[0][k] <= b[1][k]);
            }
            if (take) {
                found.push_back(product);
            }
        }
        return found;
    }

    // Products whose box, grown by `extend` on every side, holds the point.
    std::vector<express::base> select(const point& p, double extend) const override {
        // Growing the point into a cube gives the same answer as growing every box. The reach is
        // per axis, not a true distance: with `extend` 1, a point 0.9 off a corner along all three
        // axes still matches, though it is about 1.56 away.
        return select_box(box{point{p[0] - extend, p[1] - extend, p[2] - extend},
                              point{p[0] + extend, p[1] + extend, p[2] + extend}},
                          false);
    }

    using tree::select;
    using tree::select_box;

private:
    struct entry {
        box bounds;
        express::base product;
    };
    std::vector<entry> boxes_;
};

void register_tree(tree_registry& registry, const kestrum::plugin::module& module) {
    // Each call of the factory makes a new, empty tree, so trees share no boxes.
    registry.bind({"aabb"}, [] { return new aabb_tree; }, module);
}

} // namespace

KESTRUM_TEST_PLUGIN_ENTRY(kestrum::plugin::tree, "geometry_tree_aabb", "", "")

extern "C" __attribute__((visibility("default"))) tree_registry::registration_function kestrum_register_tree_plugin_v1;

// The exported symbol is a variable holding the function's address, not the function itself, so
// whoever looks it up must read the pointer before calling.
tree_registry::registration_function kestrum_register_tree_plugin_v1 = &register_tree;
