#pragma once

// The handles of the instances a lazy open files, kept in file order until the scan is over: each
// type list is then made at its full size at once, rather than grown (and copied) instance by
// instance.

#include <cstddef>
#include <cstdint>
#include <map>
#include <new>
#include <utility>
#include <vector>

#include "kestrum/express.h"
#include "kestrum/schema.h"
#include "text/lazy_index_scan.h"

namespace kestrum::impl {

class lazy_type_lists {
public:
    lazy_type_lists(std::size_t declaration_count, std::size_t expected_instances);
    lazy_type_lists(const lazy_type_lists&) = delete;
    lazy_type_lists& operator=(const lazy_type_lists&) = delete;
    ~lazy_type_lists();

    void add(const declaration* type, express::base handle) {
        const auto index = static_cast<std::uint16_t>(type->schema_index());
        declarations_[index] = type;
        types_.push_back(index);
        if (count_ == capacity_) {
            grow();
        }
        new (handles_ + count_) express::base(std::move(handle));
        ++count_;
    }

    // Appends the handles to their type lists in `by_type`, in the order they were added. The
    // memory of the handles goes back to the system as the move passes it, so that the handles
    // are not held twice.
    void move_into(std::map<const declaration*, std::vector<express::base>>& by_type);

private:
    void grow();
    // Destroys the handles not moved out yet and gives their memory back.
    void release() noexcept;

    // In memory straight from the system, so that it can be given back in steps.
    express::base* handles_ = nullptr;
    std::size_t count_ = 0;
    std::size_t capacity_ = 0;
    // The handles before this one have been moved out and destroyed.
    std::size_t moved_ = 0;
    // The schema position of each handle's declaration, and the declarations met by position.
    std::vector<std::uint16_t, stretch_allocator<std::uint16_t>> types_;
    std::vector<const declaration*> declarations_;
};

} // namespace kestrum::impl
