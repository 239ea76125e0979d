#pragma once

#include <map>
#include <set>
#include <vector>

#include "kestrum/express.h"

namespace kestrum {

// Collects the instances a traversal meets: one flat list, or one list per level that is handed
// back level by level.
class traversal_recorder {
public:
    enum mode_type : int { flat = 0, per_level = 1 };

    explicit traversal_recorder(mode_type mode) : mode(mode) {}

    void push_back(int level, const express::base& instance);
    std::vector<express::base> get_list() const;

    std::vector<express::base> list;
    std::map<int, std::vector<express::base>> levels;
    mode_type mode;
};

// The instance and every instance reachable from it through references held in explicit
// attributes, each once, in depth-first pre-order (children in attribute order, then element
// order). A `max_level` above 0 lists instances met at that depth without following their
// references; 0 or less means no limit.
std::vector<express::base> traverse(const express::base& instance, int max_level = -1);

// The same instances grouped by the depth at which the depth-first walk first met them.
std::vector<express::base> traverse_breadth_first(const express::base& instance, int max_level = -1);

} // namespace kestrum

// The walk below one instance met at `level`: instances already in `visited` are passed over, every
// other one is recorded. The walk keeps its own stack, so the length of a reference chain never
// bounds it.
void traverse_(const express::base& instance, std::set<express::base>& visited, kestrum::traversal_recorder& recorder,
               int level, int max_level);
