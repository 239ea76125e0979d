#pragma once

// A geometry kernel without booleans: it converts extrusions, faces and shells into polyhedra
// (planar faces with holes) and triangulates them itself. Curved edges arrive as polygons, openings
// are not subtracted.

#include "kestrum/abstract_kernel.h"

namespace kestrum::geom::polyhedral {

// The name the kernel is registered and its shapes made under.
inline constexpr const char* backend_name = "polyhedral";

class polyhedral_kernel : public kernels::abstract_kernel {
public:
    using abstract_kernel::convert_impl;

    polyhedral_kernel(const geom::settings& s, kestrum::logger& log);

    bool supports_boolean_operations() const override { return false; }
    bool convert_impl(std::shared_ptr<taxonomy::extrusion> item, results& out) override;
    bool convert_impl(std::shared_ptr<taxonomy::shell> item, results& out) override;
    bool convert_impl(std::shared_ptr<taxonomy::face> item, results& out) override;
    // Nothing can be subtracted: always false, leaving `out` empty.
    bool convert_openings(const express::base& product, const std::vector<std::pair<item_ptr, taxonomy::matrix4>>& openings,
                          const results& shapes, const taxonomy::matrix4& placement, results& out) override;
    abstract_kernel* clone(kestrum::logger& log) const override;
};

} // namespace kestrum::geom::polyhedral
