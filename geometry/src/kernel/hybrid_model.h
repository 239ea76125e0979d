#pragma once

// The model a hybrid kernel cannot do without.

namespace kestrum {
class file;
}

namespace kestrum::geom::impl {

// The openings that decide which component may convert an item come from the model's mapping, so
// a hybrid kernel cannot do without a model, where a plain kernel can: returns `file`, and throws
// kestrum::exception when there is none.
kestrum::file* hybrid_kernel_model(kestrum::file* file);

} // namespace kestrum::geom::impl
