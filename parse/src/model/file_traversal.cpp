#include <utility>

#include "values/apply_individual_instance_visitor.h"
#include "kestrum/file.h"
#include "kestrum/library_call.h"
#include "kestrum/traversal.h"

namespace kestrum {

namespace {

// Gathers the references of the instance being expanded, in walk order, so the walk can push them
// on its own stack instead of descending into each on the call stack.
struct traversal_visitor {
    std::vector<express::base>* met;

    void operator()(const express::base& instance, int) const { met->push_back(instance); }
};

std::vector<express::base> walk(const express::base& instance, int max_level, traversal_recorder::mode_type mode) {
    std::set<express::base> visited;
    traversal_recorder recorder(mode);
    traverse_(instance, visited, recorder, 0, max_level);
    return recorder.get_list();
}

} // namespace

void traversal_recorder::push_back(int level, const express::base& instance) {
    if (mode == flat) {
        list.push_back(instance);
    } else {
        levels[level].push_back(instance);
    }
}

std::vector<express::base> traversal_recorder::get_list() const {
    if (mode == flat) {
        return list;
    }
    std::vector<express::base> result;
    for (const auto& [level, instances] : levels) {
        result.insert(result.end(), instances.begin(), instances.end());
    }
    return result;
}

// Each traversal, whichever way it is asked for, is a call of its own with its entry first.
std::vector<express::base> traverse(const express::base& instance, int max_level) {
    const impl::library_call call;
    return walk(instance, max_level, traversal_recorder::flat);
}

std::vector<express::base> traverse_breadth_first(const express::base& instance, int max_level) {
    const impl::library_call call;
    return walk(instance, max_level, traversal_recorder::per_level);
}

std::vector<express::base> file::traverse(const express::base& instance, int max_level) {
    const impl::library_call call;
    return walk(instance, max_level, traversal_recorder::flat);
}

std::vector<express::base> file::traverse_breadth_first(const express::base& instance, int max_level) {
    const impl::library_call call;
    return walk(instance, max_level, traversal_recorder::per_level);
}

} // namespace kestrum

void traverse_(const express::base& instance, std::set<express::base>& visited, kestrum::traversal_recorder& recorder,
               int level, int max_level) {
    // Children are pushed in reverse so that they come off the stack in walk order, and an
    // instance is tested against `visited` only when it comes off: the order of first meeting is
    // then exactly that of a recursive pre-order walk.
    std::vector<std::pair<express::base, int>> stack{{instance, level}};
    std::vector<express::base> met;
    kestrum::traversal_visitor visitor{&met};
    while (!stack.empty()) {
        auto [current, current_level] = std::move(stack.back());
        stack.pop_back();
        if (!visited.insert(current).second) {
            continue;
        }
        recorder.push_back(current_level, current);
        if (max_level > 0 && current_level >= max_level) {
            continue;
        }
        met.clear();
        kestrum::apply_individual_instance_visitor(current).apply(visitor);
        for (auto it = met.rbegin(); it != met.rend(); ++it) {
            stack.emplace_back(*it, current_level + 1);
        }
    }
}
