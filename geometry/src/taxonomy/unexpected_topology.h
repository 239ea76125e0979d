#pragma once

namespace kestrum::geom::taxonomy::impl {

// An item that is missing or of a class the operation cannot take: std::runtime_error
// "Unexpected topology".
[[noreturn]] void throw_unexpected_topology();

} // namespace kestrum::geom::taxonomy::impl
