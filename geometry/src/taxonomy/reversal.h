#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "kestrum/taxonomy/item.h"

namespace kestrum::geom::taxonomy::impl {

// The orientation after one reversal: absent (same sense) becomes false.
inline std::optional<bool> flipped(std::optional<bool> orientation) { return !orientation.value_or(true); }

// Reverses a tree of shared items and remembers every change, so that a reversal that fails part
// way can be taken back completely. Children are shared between containers and may occur twice,
// so a change is undone by restoring what it replaced, latest first, never by reversing again.
class reversal_log {
public:
    template <typename T>
    void reverse_children(std::vector<std::shared_ptr<T>>& children) {
        steps_.push_back([&children] { std::reverse(children.begin(), children.end()); });
        std::reverse(children.begin(), children.end());
        for (const auto& child : children) {
            reverse(child.get());
        }
    }

    // Puts back everything changed so far, latest change first.
    void undo() noexcept;

private:
    void reverse(item* child);

    template <typename T>
    bool reverse_if_container(item& child);

    std::vector<std::function<void()>> steps_;
};

} // namespace kestrum::geom::taxonomy::impl
