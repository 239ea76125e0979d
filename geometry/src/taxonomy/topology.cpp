#include "kestrum/taxonomy/topology.h"

#include "taxonomy/nesting.h"
#include "taxonomy/reversal.h"

#include <iterator>
#include <utility>
#include <vector>

namespace kestrum::geom::taxonomy {

template <typename T>
collection_base<T>::~collection_base() {
    if (children.empty()) {
        return;
    }
    std::vector<std::shared_ptr<item>> dying(std::make_move_iterator(children.begin()),
                                             std::make_move_iterator(children.end()));
    children.clear();
    while (!dying.empty()) {
        std::shared_ptr<item> last = std::move(dying.back());
        dying.pop_back();
        // Held nowhere else, it dies at the end of this turn: its children move here first, so
        // that its own destructor finds none.
        if (last.use_count() == 1) {
            impl::with_children(*last, [&dying](auto& grandchildren) {
                std::move(grandchildren.begin(), grandchildren.end(), std::back_inserter(dying));
                grandchildren.clear();
            });
        }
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
