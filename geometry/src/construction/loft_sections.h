#pragma once

// The boundaries of a loft section in the order every loft operation uses: outer boundaries
// first, then holes.

#include <memory>
#include <vector>

#include "kestrum/taxonomy/topology.h"

namespace kestrum::geom::impl {

struct boundary {
    std::shared_ptr<taxonomy::loop> loop;
    // Whether the boundary counts as outer.
    bool exterior = true;
};

// A face's loops, outer ones first, each in its order. A loop without exterior flag is outer only
// when it is the face's first loop and no loop of the face is flagged outer.
std::vector<boundary> face_boundaries(const taxonomy::face& f);

// The single boundary of a loop section; it is outer unless flagged otherwise.
boundary loop_boundary(const std::shared_ptr<taxonomy::loop>& l);

} // namespace kestrum::geom::impl
