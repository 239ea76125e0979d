#pragma once

// A closed store: its database is gone, and every read and edit that would reach it is refused
// with this text rather than reaching for what is no longer there.

namespace kestrum::impl {

inline constexpr const char* closed_store = "The store is closed";

} // namespace kestrum::impl
