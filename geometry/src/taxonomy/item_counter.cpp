// The identity counter of all items. Every item constructor on every thread writes it, so it gets
// a cache line of its own: were anything another thread reads or writes on the same line, each of
// those accesses would wait for the line to come back from the last writer. The two blocks around
// it are never touched; being as aligned as the counter, they keep whatever else the library holds
// off its line in whatever order the compiler lays the three out.

#include "kestrum/taxonomy/item.h"

#include <atomic>
#include <cstdint>

namespace kestrum::geom::taxonomy {

namespace {

constexpr std::size_t cache_line = 64;

struct alignas(cache_line) spacer {
    unsigned char bytes[cache_line];
};

[[gnu::used]] spacer before_counter;

} // namespace

alignas(cache_line) std::atomic<std::uint32_t> item::counter_{0};

namespace {

[[gnu::used]] spacer after_counter;

} // namespace

} // namespace kestrum::geom::taxonomy
