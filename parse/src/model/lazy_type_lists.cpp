/*
 * Collects instance handles in one flat mapped buffer, with a parallel list of declaration
 * positions, and later deals them out to one vector per declaration. Handles are added first, the
 * buffer doubling when full; a single move then counts, reserves and distributes them. That move
 * leaves no buffer and zero capacity, so all adding must come before it.
 */
#include "model/lazy_type_lists.h"

#include <algorithm>
#include <memory>

#include "base/huge_pages.h"

namespace kestrum::impl {

namespace {

// Keeps the capacity above zero even when no instances are expected, since growing only doubles
// it.
constexpr std::size_t fewest_handles = 1024;

express::base* map_handles(std::size_t count) {
    return static_cast<express::base*>(map_memory(count * sizeof(express::base)));
}

} // namespace

lazy_type_lists::lazy_type_lists(std::size_t declaration_count, std::size_t expected_instances)
    : declarations_(declaration_count, nullptr) {
    // Rounded up to whole huge pages once it comes near one, so that it is mapped on them.
    constexpr std::size_t per_huge_page = huge_page_size / sizeof(std::uint16_t);
    // With 2 MiB huge pages, 1048576 positions fit in one: 400000 expected stays 400000, while
    // 600000 becomes 1048576.
    types_.reserve(expected_instances < per_huge_page / 2
                       ? expected_instances
                       : (expected_instances + per_huge_page - 1) / per_huge_page * per_huge_page);
    // Last, so that nothing can fail once it is mapped.
    const std::size_t capacity = std::max(expected_instances, fewest_handles);
    handles_ = map_handles(capacity);
    capacity_ = capacity;
}

lazy_type_lists::~lazy_type_lists() { release(); }

void lazy_type_lists::grow() {
    const std::size_t capacity = capacity_ * 2;
    express::base* const handles = map_handles(capacity);
    for (std::size_t i = 0; i < count_; ++i) {
        new (handles + i) express::base(std::move(handles_[i]));
        std::destroy_at(handles_ + i);
    }
    // Needs the old capacity, so it comes before the members change.
    unmap_memory(handles_, capacity_ * sizeof(express::base));
    handles_ = handles;
    capacity_ = capacity;
}

void lazy_type_lists::release() noexcept {
    if (handles_ == nullptr) {
        return;
    }
    // Handles before moved_ are already destroyed.
    std::destroy(handles_ + moved_, handles_ + count_);
    unmap_memory(handles_, capacity_ * sizeof(express::base));
    handles_ = nullptr;
    count_ = capacity_ = moved_ = 0;
}

void lazy_type_lists::move_into(std::map<const declaration*, std::vector<express::base>>& by_type) {
    std::vector<std::size_t> counts(declarations_.size(), 0);
    for (const std::uint16_t index : types_) {
        ++counts[index];
    }
    std::vector<std::vector<express::base>*> lists(declarations_.size(), nullptr);
    for (std::size_t index = 0; index < counts.size(); ++index) {
        if (counts[index] != 0) {
            // Only declarations with instances get an entry, and map nodes stay put, so the
            // pointers kept in lists remain valid.
            std::vector<express::base>& list = by_type[declarations_[index]];
            list.reserve(list.size() + counts[index]);
            advise_huge_pages(list.data(), list.capacity() * sizeof(express::base));
            lists[index] = &list;
        }
    }
    // In steps of a huge page of handles, each given back once its handles have moved.
    constexpr std::size_t step = huge_page_size / sizeof(express::base);
    while (moved_ < count_) {
        const std::size_t end = std::min(count_, moved_ + step);
        for (; moved_ < end; ++moved_) {
            lists[types_[moved_]]->push_back(std::move(handles_[moved_]));
            std::destroy_at(handles_ + moved_);
        }
        // Starts from the first handle each time, so a page straddling two steps is covered whole
        // by the later one.
        discard_memory(handles_, handles_ + end);
    }
    release();
    // Swapping frees the capacity, which clear() would keep.
    decltype(types_)().swap(types_);
}

} // namespace kestrum::impl
