#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "base/growing_list.h"

namespace {

// Notes, for every buffer given back, how many whole small pages it had and how many of them were
// still resident.
struct residency_log {
    struct freed {
        std::size_t pages;
        std::size_t resident;
    };
    std::vector<freed> buffers;
};

residency_log::freed whole_pages_of(const void* begin, std::size_t bytes) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(begin) + page - 1) / page * page;
    const std::uintptr_t last = (reinterpret_cast<std::uintptr_t>(begin) + bytes) / page * page;
    if (first >= last) {
        return {0, 0};
    }
    std::vector<unsigned char> flags((last - first) / page);
    if (::mincore(reinterpret_cast<void*>(first), last - first, flags.data()) != 0) {
        ADD_FAILURE() << "mincore failed";
        return {0, 0};
    }
    residency_log::freed counted{flags.size(), 0};
    for (const unsigned char flag : flags) {
        counted.resident += flag & 1;
    }
    return counted;
}

template <typename T>
struct residency_checking_allocator {
    using value_type = T;

    explicit residency_checking_allocator(residency_log& log) noexcept : log(&log) {}
    template <typename U>
    residency_checking_allocator(const residency_checking_allocator<U>& other) noexcept : log(other.log) {}

    T* allocate(std::size_t n) {
        void* memory = std::malloc(n * sizeof(T));
        if (memory == nullptr) {
            throw std::bad_alloc();
        }
        return static_cast<T*>(memory);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        log->buffers.push_back(whole_pages_of(p, n * sizeof(T)));
        std::free(p);
    }

    template <typename U>
    bool operator==(const residency_checking_allocator<U>& other) const noexcept {
        return log == other.log;
    }

    residency_log* log;
};

using value_list = std::vector<std::shared_ptr<std::size_t>, residency_checking_allocator<std::shared_ptr<std::size_t>>>;

// Appends lists of the given sizes, numbered on, and checks that the whole list is in order, that
// what was appended was moved, and that every buffer the list left while growing held no resident
// page when it was freed.
TEST(growing_list, buffers_left_while_growing_hold_no_resident_pages) {
    const struct {
        std::size_t appended;
        std::size_t times;
    } cases[] = {
        {1, 200000},
        {4096, 60},
        {100000, 3},
        {300000, 1},
    };
    for (const auto& c : cases) {
        residency_log left;
        residency_log appended_buffers;
        value_list list{residency_checking_allocator<std::shared_ptr<std::size_t>>(left)};
        std::size_t next = 0;
        for (std::size_t t = 0; t < c.times; ++t) {
            value_list appended{residency_checking_allocator<std::shared_ptr<std::size_t>>(appended_buffers)};
            appended.reserve(c.appended);
            for (std::size_t i = 0; i < c.appended; ++i) {
                appended.push_back(std::make_shared<std::size_t>(next++));
            }
            kestrum::impl::append_giving_back_old_buffer(list, appended);
            ASSERT_EQ(appended.size(), c.appended);
            for (const auto& moved : appended) {
                ASSERT_EQ(moved, nullptr);
            }
        }
        ASSERT_EQ(list.size(), next) << c.appended;
        for (std::size_t i = 0; i < list.size(); ++i) {
            ASSERT_EQ(*list[i], i) << c.appended;
        }
        std::size_t pages = 0;
        for (const residency_log::freed& buffer : left.buffers) {
            EXPECT_EQ(buffer.resident, 0u) << c.appended << ": " << buffer.pages << " pages";
            pages += buffer.pages;
        }
        // The list grew past buffers of whole pages, except when one append made it.
        EXPECT_EQ(pages > 0, c.times > 1) << c.appended;
    }
}

} // namespace
