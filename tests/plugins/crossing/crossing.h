#pragma once

// What the two crossing plug-ins share: the names each constructs from its entry point, and the pause
// after binding that keeps the entry point running while another thread meets the other plug-in.

#include <chrono>

namespace kestrum::geom::test::crossing {

inline constexpr const char* kernel_name = "crossing";
inline constexpr const char* schema_name = "CROSSING_TEST";
inline constexpr std::chrono::milliseconds pause_after_binding{300};

} // namespace kestrum::geom::test::crossing
