#include "model/inverse_sort.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "base/huge_pages.h"
#include "model/parallel_reading.h"

namespace kestrum::impl {

namespace {

// Below this size a comparison sort beats the fixed cost of the radix passes.
constexpr std::size_t comparison_sort_limit = 4096;
constexpr unsigned digit_bits = 11;
constexpr std::uint32_t digit_mask = (1u << digit_bits) - 1;
// Fewer records than this per thread are not worth dealing out.
constexpr std::size_t records_per_thread = std::size_t{1} << 16;

// One stable counting pass of the `n` records at `from` into `to`, on the digit at bit `shift` of
// the referenced id less `base`.
void counting_pass(const inverse_record* from, inverse_record* to, std::size_t n, std::uint32_t base,
                   unsigned shift) {
    std::array<std::size_t, digit_mask + 1> offsets{};
    for (std::size_t i = 0; i < n; ++i) {
        ++offsets[((from[i].referenced_id - base) >> shift) & digit_mask];
    }
    std::size_t start = 0;
    for (std::size_t& offset : offsets) {
        start += std::exchange(offset, start);
    }
    for (std::size_t i = 0; i < n; ++i) {
        to[offsets[((from[i].referenced_id - base) >> shift) & digit_mask]++] = from[i];
    }
}

// Sorts the `n` records at `from` into `to`, using both as room for the passes. Every referenced id
// lies between `base` and `base + span`. Radix passes on the referenced id make it linear; only as
// many passes as the span needs, so the comparison sorts afterwards see only the short runs of one id.
void sort_into(inverse_record* from, inverse_record* to, std::size_t n, std::uint32_t base, std::uint32_t span) {
    if (n < comparison_sort_limit) {
        std::copy(from, from + n, to);
        std::sort(to, to + n, inverse_index::record_less);
        return;
    }
    inverse_record* source = from;
    inverse_record* target = to;
    for (unsigned shift = 0; shift < 32 && (span >> shift) != 0; shift += digit_bits) {
        counting_pass(source, target, n, base, shift);
        std::swap(source, target);
    }
    if (source != to) {
        std::copy(source, source + n, to);
    }
    for (inverse_record* run = to; run != to + n;) {
        const std::uint32_t id = run->referenced_id;
        inverse_record* const end =
            std::find_if(run + 1, to + n, [id](const inverse_record& r) { return r.referenced_id != id; });
        if (end - run > 1) {
            std::sort(run, end, inverse_index::record_less);
        }
        run = end;
    }
}

std::uint32_t largest_id(const inverse_record* records, std::size_t n) {
    std::uint32_t largest = 0;
    for (std::size_t i = 0; i < n; ++i) {
        largest = std::max(largest, records[i].referenced_id);
    }
    return largest;
}

struct unmapper {
    std::size_t bytes;
    void operator()(inverse_record* memory) const noexcept { unmap_memory(memory, bytes); }
};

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

    // Fresh memory of both the dealt out and the sorted records is touched by the threads.
    const std::size_t bytes = n * sizeof(inverse_record);
    const std::unique_ptr<inverse_record, unmapper> dealt(static_cast<inverse_record*>(map_memory(bytes)),
                                                          unmapper{bytes});
    on_threads(parts, [&](std::size_t p) {
        std::size_t* const next = offsets.data() + p * ranges;
        for (std::size_t i = first(p); i < first(p + 1); ++i) {
            dealt.get()[next[records[i].referenced_id >> shift]++] = records[i];
        }
    });
    std::vector<inverse_record> sorted;
    sorted.reserve(n);
    advise_huge_pages(sorted.data(), bytes);
    sorted.resize(n);
    std::atomic<std::size_t> next_range{0};
    on_threads(parts, [&](std::size_t) {
        for (std::size_t r = next_range.fetch_add(1); r < ranges; r = next_range.fetch_add(1)) {
            const std::size_t begin = range_start[r];
            const std::size_t end = range_start[r + 1];
            const auto base = static_cast<std::uint32_t>(r << shift);
            const std::uint32_t span = std::min<std::uint32_t>(top - base, (std::uint32_t{1} << shift) - 1);
            sort_into(dealt.get() + begin, sorted.data() + begin, end - begin, base, span);
        }
    });
    records.swap(sorted);
}

} // namespace

void sort_inverse_records(std::vector<inverse_record>& records, unsigned threads) {
    const std::size_t parts = std::min<std::size_t>(threads, records.size() / records_per_thread);
    if (parts > 1) {
        sort_on_threads(records, parts);
        return;
    }
    if (records.size() < comparison_sort_limit) {
        std::sort(records.begin(), records.end(), inverse_index::record_less);
        records.shrink_to_fit();
        return;
    }
    // Fresh memory as large as the records, touched for the first time here.
    std::vector<inverse_record> sorted;
    sorted.reserve(records.size());
    advise_huge_pages(sorted.data(), records.size() * sizeof(inverse_record));
    sorted.resize(records.size());
    sort_into(records.data(), sorted.data(), records.size(), 0, largest_id(records.data(), records.size()));
    records.swap(sorted);
}

} // namespace kestrum::impl
