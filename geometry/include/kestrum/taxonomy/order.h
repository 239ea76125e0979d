#pragma once

// The structural total order of items and the equality and hash that key caches by items.

#include <cstddef>
#include <memory>

#include "kestrum/taxonomy/item.h"

namespace kestrum::geom::taxonomy {

// Whether a orders strictly before b; empty pointers first, then by kind, then by content.
bool less(std::shared_ptr<const item> a, std::shared_ptr<const item> b);

struct less_functor {
    bool operator()(const std::shared_ptr<const item>& a, const std::shared_ptr<const item>& b) const;
};

// The same object, or neither orders before the other.
struct equal_functor {
    bool operator()(const std::shared_ptr<const item>& a, const std::shared_ptr<const item>& b) const;
};

// The memoised structural hash of the item. It reads some fields the order ignores (a loop's
// flags, the object of a point trim, a style's colours), so items that compare equal may hash
// apart: a cache keyed by hash_functor and equal_functor then misses, but never hands out the
// result of another shape.
struct hash_functor {
    std::size_t operator()(const std::shared_ptr<const item>& a) const;
};

} // namespace kestrum::geom::taxonomy
