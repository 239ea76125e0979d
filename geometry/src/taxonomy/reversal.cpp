#include "taxonomy/reversal.h"

#include "kestrum/taxonomy/curves.h"
#include "kestrum/taxonomy/topology.h"

namespace kestrum::geom::taxonomy::impl {

template <typename T>
bool reversal_log::reverse_if_container(item& child) {
    auto* container = dynamic_cast<collection_base<T>*>(&child);
    if (container == nullptr) {
        return false;
    }
    reverse_children(container->children);
    return true;
}

void reversal_log::reverse(item* child) {
    // An empty child has no direction to reverse; the container cannot be reversed as a whole.
    if (child == nullptr) {
        throw topology_error();
    }
    if (auto* trimmed = dynamic_cast<trimmed_curve*>(child)) {
        steps_.push_back([trimmed, before = trimmed->orientation] { trimmed->orientation = before; });
        trimmed->reverse();
        return;
    }
    if (reverse_if_container<edge>(*child) || reverse_if_container<loop>(*child) ||
        reverse_if_container<face>(*child) || reverse_if_container<shell>(*child) ||
        reverse_if_container<geom_item>(*child)) {
        return;
    }
    // Anything else reverses itself; every kind of the library refuses, unchanged.
    child->reverse();
}

void reversal_log::undo() noexcept {
    for (auto step = steps_.rbegin(); step != steps_.rend(); ++step) {
        (*step)();
    }
    steps_.clear();
}

} // namespace kestrum::geom::taxonomy::impl
