#include "model/inverse_sort.h"

#include <algorithm>
#include <array>
#include <bit>
#include <atomic>
#include <cstdint>

#include "base/huge_pages.h"
#include "model/parallel_reading.h"

namespace kestrum::impl {

namespace {

// Below this size a comparison sort beats another radix pass.
constexpr std::size_t comparison_sort_limit = 64;
constexpr unsigned digit_bits = 11;
// Fewer records than this per thread are not worth dealing out.
constexpr std::size_t records_per_thread = std::size_t{1} << 16;

// Sorts the `n` records at `records` in place, so that sorting needs no second copy of the largest
// vector of a read. Every referenced id less `base` fits in `bits` bits. Radix passes on the
// referenced id, most significant digit first, exchange the records into the ranges of their digit
// and sort each range on its own, with digits no wider than the range is long; the comparison sort
// then sees only short ranges or the records of one id. Records equal under the order are equal
// in every member, so the order in which the exchanges leave them does not show.
void sort_in_place(inverse_record* records, std::size_t n, std::uint32_t base, unsigned bits) {
    if (n < comparison_sort_limit || bits == 0) {
        std::sort(records, records + n, inverse_index::record_less);
        return;
    }
    const unsigned width =
        std::min({bits, digit_bits, static_cast<unsigned>(std::bit_width(n)) - 3});
    const unsigned shift = bits - width;
    const std::size_t digits = std::size_t{1} << width;
    const auto digit = [&](const inverse_record& r) { return ((r.referenced_id - base) >> shift) & (digits - 1); };
    // Where the records of each digit begin, and the next place of each digit still to be filled.
    std::array<std::size_t, (1u << digit_bits) + 1> begins;
    std::array<std::size_t, 1u << digit_bits> next;
    std::fill_n(begins.begin(), digits + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        ++begins[digit(records[i]) + 1];
    }
    for (std::size_t d = 0; d < digits; ++d) {
        begins[d + 1] += begins[d];
        next[d] = begins[d];
    }
    for (std::size_t d = 0; d < digits; ++d) {
        while (next[d] < begins[d + 1]) {
            inverse_record moving = records[next[d]];
            for (std::size_t own = digit(moving); own != d; own = digit(moving)) {
                std::swap(moving, records[next[own]++]);
            }
            records[next[d]++] = moving;
        }
    }
    for (std::size_t d = 0; d < digits; ++d) {
        sort_in_place(records + begins[d], begins[d + 1] - begins[d],
                      base + (static_cast<std::uint32_t>(d) << shift), shift);
    }
}

std::uint32_t largest_id(const inverse_record* records, std::size_t n) {
    std::uint32_t largest = 0;
    for (std::size_t i = 0; i < n; ++i) {
        largest = std::max(largest, records[i].referenced_id);
    }
    return largest;
}

void sort_on_threads(std::vector<inverse_record>& records, std::size_t parts) {
    const std::size_t n = records.size();
    const auto first = [&](std::size_t part) { return n * part / parts; };
    std::vector<std::uint32_t> largest(parts);
    on_threads(parts, [&](std::size_t p) { largest[p] = largest_id(records.data() + first(p), first(p + 1) - first(p)); });
    const std::uint32_t top = *std::max_element(largest.begin(), largest.end());

    // Ranges of ids one pass sorts, as long as that leaves ranges enough for every thread to take
    // many, and not so many that counting them costs more than the records.
    unsigned shift = digit_bits;
    while (shift > 0 && (top >> shift) < 16 * parts) {
        --shift;
    }
    while ((top >> shift) >= (std::size_t{1} << 16)) {
        ++shift;
    }
    const std::size_t ranges = (top >> shift) + 1;

    // Where each part's records of each range go: range after range, part after part within one,
    // so the records keep their order within each range.
    std::vector<std::size_t> offsets(parts * ranges);
    on_threads(parts, [&](std::size_t p) {
        std::size_t* const counts = offsets.data() + p * ranges;
        for (std::size_t i = first(p); i < first(p + 1); ++i) {
            ++counts[records[i].referenced_id >> shift];
        }
    });
    std::vector<std::size_t> range_start(ranges + 1);
    std::size_t start = 0;
    for (std::size_t r = 0; r < ranges; ++r) {
        range_start[r] = start;
        for (std::size_t p = 0; p < parts; ++p) {
            start += std::exchange(offsets[p * ranges + r], start);
        }
    }
    range_start[ranges] = n;

    // The records are dealt out into the vector that keeps them, by ranges, and the unsorted ones
    // go before the ranges are sorted in place: never more than two copies of them at once.
    std::vector<inverse_record> sorted;
    sorted.reserve(n);
    advise_huge_pages(sorted.data(), n * sizeof(inverse_record));
    sorted.resize(n);
    on_threads(parts, [&](std::size_t p) {
        std::size_t* const next = offsets.data() + p * ranges;
        for (std::size_t i = first(p); i < first(p + 1); ++i) {
            sorted[next[records[i].referenced_id >> shift]++] = records[i];
        }
    });
    std::vector<inverse_record>().swap(records);
    std::atomic<std::size_t> next_range{0};
    on_threads(parts, [&](std::size_t) {
        for (std::size_t r = next_range.fetch_add(1); r < ranges; r = next_range.fetch_add(1)) {
            const auto base = static_cast<std::uint32_t>(r << shift);
            const std::uint32_t span = std::min<std::uint32_t>(top - base, (std::uint32_t{1} << shift) - 1);
            sort_in_place(sorted.data() + range_start[r], range_start[r + 1] - range_start[r], base,
                          static_cast<unsigned>(std::bit_width(span)));
        }
    });
    records.swap(sorted);
}

// Moves the records into a vector of exactly their number, giving the memory of the original back
// as it is copied, so that the two are not both in memory.
void drop_slack(std::vector<inverse_record>& records) {
    if (records.capacity() == records.size()) {
        return;
    }
    std::vector<inverse_record> exact;
    exact.reserve(records.size());
    advise_huge_pages(exact.data(), records.size() * sizeof(inverse_record));
    constexpr std::size_t step = huge_page_size / sizeof(inverse_record);
    for (std::size_t copied = 0; copied < records.size();) {
        const std::size_t end = std::min(records.size(), copied + step);
        exact.insert(exact.end(), records.begin() + static_cast<std::ptrdiff_t>(copied),
                     records.begin() + static_cast<std::ptrdiff_t>(end));
        discard_memory(records.data(), records.data() + end);
        copied = end;
    }
    records.swap(exact);
}

} // namespace

void sort_inverse_records(std::vector<inverse_record>& records, unsigned threads) {
    const std::size_t parts = std::min<std::size_t>(threads, records.size() / records_per_thread);
    if (parts > 1) {
        sort_on_threads(records, parts);
        return;
    }
    sort_in_place(records.data(), records.size(), 0,
                  static_cast<unsigned>(std::bit_width(largest_id(records.data(), records.size()))));
    drop_slack(records);
}

} // namespace kestrum::impl
