#include "kestrum/taxonomy/topology.h"

#include "taxonomy/reversal.h"

namespace kestrum::geom::taxonomy {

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
