#pragma once

// The chain of parent products attached to the elements the iterator hands out.

namespace kestrum {
class file;
class logger;
} // namespace kestrum

namespace kestrum::geom {
class element;
class iterator;
} // namespace kestrum::geom

namespace kestrum::geom::impl {

// Gives the element its parent elements, outermost first, made by the iterator's get_object; a
// failed look-up is logged and ends the climb.
void attach_parents(iterator& it, kestrum::file& file, kestrum::logger& logger, element& e);

} // namespace kestrum::geom::impl
