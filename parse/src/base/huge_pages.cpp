#include "base/huge_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <new>
#include <utility>

namespace kestrum::impl {

void* map_memory(std::size_t bytes, bool small_pages) {
    const bool huge = bytes >= huge_page_size;
    // Room to move the start to the next multiple of the huge page size.
    const std::size_t mapped = huge ? bytes + huge_page_size : bytes;
    void* memory = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        throw std::bad_alloc();
    }
    if (!huge) {
        return memory;
    }
    char* const start = static_cast<char*>(memory);
    const auto address = reinterpret_cast<std::uintptr_t>(start);
    char* const aligned = start + (huge_page_size - address % huge_page_size) % huge_page_size;
    if (aligned != start) {
        ::munmap(start, static_cast<std::size_t>(aligned - start));
    }
    if (char* const tail = aligned + bytes; tail != start + mapped) {
        ::munmap(tail, static_cast<std::size_t>(start + mapped - tail));
    }
    if (!small_pages) {
        // Only advice: where the system has no huge pages the memory is used as it is.
        ::madvise(aligned, bytes, MADV_HUGEPAGE);
    }
    return aligned;
}

void unmap_memory(void* memory, std::size_t bytes) noexcept { ::munmap(memory, bytes); }

namespace {

// The whole huge pages within [begin, end), as the number of the first and one past the last.
std::pair<std::uintptr_t, std::uintptr_t> whole_huge_pages(const void* begin, const void* end) {
    return {(reinterpret_cast<std::uintptr_t>(begin) + huge_page_size - 1) / huge_page_size,
            reinterpret_cast<std::uintptr_t>(end) / huge_page_size};
}

// Gives `advice` for the whole small pages within [begin, end).
void advise_small_pages(void* begin, void* end, int advice) noexcept {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(begin) + page - 1) / page * page;
    const std::uintptr_t last = reinterpret_cast<std::uintptr_t>(end) / page * page;
    if (first < last) {
        ::madvise(reinterpret_cast<void*>(first), last - first, advice);
    }
}

} // namespace

void advise_huge_pages(void* begin, std::size_t bytes) noexcept {
    const auto [first, last] = whole_huge_pages(begin, static_cast<char*>(begin) + bytes);
    if (first < last) {
        ::madvise(reinterpret_cast<void*>(first * huge_page_size), (last - first) * huge_page_size, MADV_HUGEPAGE);
    }
}

void discard_memory(void* begin, void* end) noexcept {
    const auto [first, last] = whole_huge_pages(begin, end);
    if (first < last) {
        ::madvise(reinterpret_cast<void*>(first * huge_page_size), (last - first) * huge_page_size, MADV_DONTNEED);
    }
}

void populate_memory(void* begin, void* end) noexcept {
#ifdef MADV_POPULATE_WRITE
    advise_small_pages(begin, end, MADV_POPULATE_WRITE);
#else
    static_cast<void>(begin);
    static_cast<void>(end);
#endif
}

void discard_small_pages(void* begin, void* end) noexcept { advise_small_pages(begin, end, MADV_DONTNEED); }

void refuse_huge_pages(void* begin, void* end) noexcept { advise_small_pages(begin, end, MADV_NOHUGEPAGE); }

} // namespace kestrum::impl
