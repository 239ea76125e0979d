#pragma once

// Large stretches of fresh memory that the kernel may back with huge pages. Memory touched for the
// first time costs a page fault per small page; a huge page takes the place of 512 of them, but
// the kernel backs only stretches that begin at a multiple of the huge page size.

#include <cstddef>

namespace kestrum::impl {

inline constexpr std::size_t huge_page_size = std::size_t{2} << 20;

// `bytes` of zeroed memory from the system, beginning at a multiple of the huge page size when it
// is at least one huge page long (huge pages are advised for it then, unless `small_pages`).
// Throws std::bad_alloc.
void* map_memory(std::size_t bytes, bool small_pages = false);
void unmap_memory(void* memory, std::size_t bytes) noexcept;

// Advises huge pages for the whole huge pages within `bytes` bytes at `begin`, memory of the
// process's ordinary heap that is about to be filled: only the first touch of a page after the
// advice is served by a huge page. Only advice, which the system may ignore.
void advise_huge_pages(void* begin, std::size_t bytes) noexcept;

// Gives the pages of [begin, end) back to the system while the mapping stays: they read as zero
// bytes when next touched. Only the whole huge pages within the range go, so that no huge page
// is split.
void discard_memory(void* begin, void* end) noexcept;

// Gives the whole small pages of [begin, end) back to the system, the rest of a huge page among
// them: memory that was touched in a whole huge page but is not used yet. They read as zero bytes
// when next touched.
void discard_small_pages(void* begin, void* end) noexcept;

// Advises against huge pages for the whole small pages of [begin, end), memory of a huge page
// advice given before: what is touched there from now on takes small pages only, so that memory
// filled in part holds no more than the pages it fills. Only advice, which the system may ignore.
void refuse_huge_pages(void* begin, void* end) noexcept;

// Faults in the whole small pages of [begin, end) as a first write would, without writing to them,
// so that the thread that fills them later does not wait for it. Only a hint: a system that cannot
// leaves it to that first write.
void populate_memory(void* begin, void* end) noexcept;

} // namespace kestrum::impl
