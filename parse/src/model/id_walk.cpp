// Walking the in-memory by-id map through the file's view, safe against edits between two steps.

#include "kestrum/exception.h"
#include "kestrum/storage.h"

#include <string>
#include <utility>

namespace kestrum::impl {

using id_transformer = in_memory_file_storage::id_transformer;

id_transformer::iterator::iterator(const id_map* map, std::shared_ptr<const std::vector<unsigned>> ids)
    : map_(map), ids_(std::move(ids)) {
    settle();
}

// Looks the id up afresh, so an instance erased after the last step raises the exception instead
// of reading a stale entry.
id_transformer::value_type id_transformer::iterator::operator*() const {
    const unsigned id = (*ids_)[at_];
    const auto found = map_->find(id);
    if (found == map_->end()) {
        throw exception("Instance #" + std::to_string(id) + " not found");
    }
    return {id, express::base(found->second)};
}

// With ids 4, 7, 9 and 7 erased while at 4, the step goes to 9. An exhausted iterator stays put.
id_transformer::iterator& id_transformer::iterator::operator++() {
    if (ids_) {
        ++at_;
        settle();
    }
    return *this;
}

void id_transformer::iterator::settle() {
    while (at_ < ids_->size() && !map_->contains((*ids_)[at_])) {
        ++at_;
    }
    // Dropping the list and zeroing the position leaves every exhausted iterator in the same
    // state, whatever it walked.
    if (at_ == ids_->size()) {
        ids_.reset();
        at_ = 0;
    }
}

// Ids added after this copy are not visited.
id_transformer::iterator id_transformer::begin() const {
    auto ids = std::make_shared<std::vector<unsigned>>();
    ids->reserve(map_->size());
    for (const auto& entry : *map_) {
        ids->push_back(entry.first);
    }
    return iterator(map_, std::move(ids));
}

// An absent id is skipped at construction, giving an exhausted iterator.
id_transformer::iterator id_transformer::find(unsigned id) const {
    return iterator(map_, std::make_shared<const std::vector<unsigned>>(1, id));
}

} // namespace kestrum::impl
