/*
 * Sorts the loops of a section into outer boundaries and holes, outer ones first, so that callers
 * can pair the boundaries of different sections by index.
 */
#include "construction/loft_sections.h"

#include <algorithm>

namespace kestrum::geom::impl {

std::vector<boundary> face_boundaries(const taxonomy::face& f) {
    const auto& loops = f.children;
    const bool flagged_outer =
        std::any_of(loops.begin(), loops.end(), [](const auto& l) { return l && l->exterior.value_or(false); });
    std::vector<boundary> outer;
    std::vector<boundary> holes;
    for (std::size_t i = 0; i < loops.size(); ++i) {
        if (!loops[i]) {
            continue;
        }
        // An unflagged first loop, one flagged outer and one flagged as a hole come out as second,
        // first, third.
        const bool exterior = loops[i]->exterior ? *loops[i]->exterior : i == 0 && !flagged_outer;
        (exterior ? outer : holes).push_back({loops[i], exterior});
    }
    outer.insert(outer.end(), holes.begin(), holes.end());
    return outer;
}

boundary loop_boundary(const std::shared_ptr<taxonomy::loop>& l) { return {l, l->exterior.value_or(true)}; }

} // namespace kestrum::geom::impl
