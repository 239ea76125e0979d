#include "kestrum/taxonomy/topology.h"

#include "taxonomy/nesting.h"
#include "taxonomy/reversal.h"

#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace kestrum::geom::taxonomy {

namespace {

using group_list = std::vector<std::shared_ptr<geom_item>>;

// The children of a loft, collection or boolean result; null for every other item.
group_list* group_children(item& i) {
    group_list* found = nullptr;
    impl::with_children(i, [&found](auto& list) {
        if constexpr (std::is_same_v<std::decay_t<decltype(list)>, group_list>) {
            found = &list;
        }
    });
    return found;
}

// Lets go of the items of `work` without allocating and without recursion as deep as they nest: it
// runs while an exception for exhausted memory unwinds, and chains of containers are as deep as the
// models they come from. A container held nowhere else hands its children over as the new work
// before it dies; the work still to do waits in the container's own list, whose last slot, freed by
// the container itself, holds the container parked before it.
void release(group_list& work) noexcept {
    std::shared_ptr<geom_item> parked;
    for (;;) {
        while (!work.empty()) {
            std::shared_ptr<geom_item> last = std::move(work.back());
            work.pop_back();
            group_list* below = last && last.use_count() == 1 ? group_children(*last) : nullptr;
            if (below && !below->empty()) {
                // Fits without growing the list: `last` has just left it.
                work.push_back(std::move(parked));
                std::swap(work, *below);
                parked = std::move(last);
            }
        }
        if (!parked) {
            return;
        }
        // The parked container gets back the empty list and dies with it; its last child is the
        // container parked before it.
        std::swap(work, *group_children(*parked));
        parked = std::move(work.back());
        work.pop_back();
    }
}

} // namespace

// Only the general containers nest without bound; the topology levels hold one another to a fixed
// depth, so their children simply die with them.
template <typename T>
collection_base<T>::~collection_base() {
    if constexpr (std::is_same_v<T, geom_item>) {
        release(children);
    }
}

template <typename T>
void collection_base<T>::reverse() {
    impl::reversal_log log;
    try {
        log.reverse_children(children);
    } catch (...) {
        log.undo();
        throw;
    }
}

template <typename T>
void collection_base<T>::print_impl(std::ostream&, int) const {}

template class collection_base<edge>;
template class collection_base<loop>;
template class collection_base<face>;
template class collection_base<shell>;
template class collection_base<geom_item>;

item* loop::clone_() const { return new loop(*this); }

item* face::clone_() const { return new face(*this); }

item* shell::clone_() const { return new shell(*this); }

item* solid::clone_() const { return new solid(*this); }

item* loft::clone_() const { return new loft(*this); }

item* collection::clone_() const { return new collection(*this); }

item* boolean_result::clone_() const { return new boolean_result(*this); }

} // namespace kestrum::geom::taxonomy
