#include "model/inverse_sort.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/huge_pages.h"
#include "base/parallel_reading.h"

namespace kestrum::impl {

namespace {

// Below this size a comparison sort beats another radix pass.
constexpr std::size_t comparison_sort_limit = 64;
// Ranges of up to this many records are sorted through a scratch copy, which stays in the cache.
constexpr std::size_t cached_records = std::size_t{1} << 14;
constexpr unsigned digit_bits = 11;
// Runs of one referenced id from this size on are sorted by counting passes.
constexpr std::size_t counted_run = 2048;
// Fewer records than this per thread are not worth sharing out.
constexpr std::size_t records_per_thread = std::size_t{1} << 16;

// The number of threads, at least one and at most `threads`, that `n` records are shared out among.
std::size_t parts_for(std::size_t n, unsigned threads) {
    return std::clamp<std::size_t>(n / records_per_thread, 1, std::max(1U, threads));
}

// Where the stretch of `part` of `parts` begins among `n` records, and the one before it ends.
std::size_t stretch_start(std::size_t n, std::size_t part, std::size_t parts) { return n * part / parts; }

// The records of a pass, exchanged into ranges by one digit of their referenced id.
struct digit_ranges {
    std::size_t digits;
    unsigned shift;
    // Where the records of each digit begin, and the end of the last.
    std::array<std::size_t, (std::size_t{1} << digit_bits) + 1> begins;

    std::size_t size(std::size_t d) const { return begins[d + 1] - begins[d]; }
};

// Exchanges the `n` records at `records` in place into ranges by the digit of `width` bits at the
// top of the `bits` bits that every referenced id less `base` fits in. The records of each digit
// are counted on `parts` threads, a stretch each; the exchange itself runs on this thread.
void exchange_by_digit(inverse_record* records, std::size_t n, std::uint32_t base, unsigned bits, unsigned width,
                       digit_ranges& ranges, std::size_t parts = 1) {
    ranges.shift = bits - width;
    ranges.digits = std::size_t{1} << width;
    const unsigned shift = ranges.shift;
    const std::size_t mask = ranges.digits - 1;
    const auto digit = [=](const inverse_record& r) { return ((r.referenced_id - base) >> shift) & mask; };
    std::size_t* const begins = ranges.begins.data();
    std::fill_n(begins, ranges.digits + 1, 0);
    if (parts > 1) {
        std::vector<std::array<std::size_t, std::size_t{1} << digit_bits>> counts(parts);
        on_threads(parts, [&](std::size_t part) {
            std::array<std::size_t, std::size_t{1} << digit_bits>& mine = counts[part];
            std::fill_n(mine.begin(), ranges.digits, 0);
            for (std::size_t i = stretch_start(n, part, parts); i < stretch_start(n, part + 1, parts); ++i) {
                ++mine[digit(records[i])];
            }
        });
        for (const auto& counted : counts) {
            for (std::size_t d = 0; d < ranges.digits; ++d) {
                begins[d + 1] += counted[d];
            }
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            ++begins[digit(records[i]) + 1];
        }
    }
    // The next place of each digit still to be filled.
    std::array<std::size_t, std::size_t{1} << digit_bits> next;
    for (std::size_t d = 0; d < ranges.digits; ++d) {
        begins[d + 1] += begins[d];
        next[d] = begins[d];
    }
    for (std::size_t d = 0; d < ranges.digits; ++d) {
        while (next[d] < begins[d + 1]) {
            inverse_record moving = records[next[d]];
            for (std::size_t own = digit(moving); own != d; own = digit(moving)) {
                std::swap(moving, records[next[own]++]);
            }
            records[next[d]++] = moving;
        }
    }
}

// One stable counting pass of the `n` records at `from` into `to`, on the digit of `width` bits at
// bit `shift` of `key` of each record less `base`.
template <typename Key>
void counting_pass(const inverse_record* from, inverse_record* to, std::size_t n, const Key& key, std::uint32_t base,
                   unsigned shift, unsigned width) {
    const std::size_t digits = std::size_t{1} << width;
    const auto digit = [&](const inverse_record& r) { return ((key(r) - base) >> shift) & (digits - 1); };
    std::array<std::size_t, std::size_t{1} << digit_bits> offsets;
    std::fill_n(offsets.begin(), digits, 0);
    for (std::size_t i = 0; i < n; ++i) {
        ++offsets[digit(from[i])];
    }
    std::size_t start = 0;
    for (std::size_t d = 0; d < digits; ++d) {
        start += std::exchange(offsets[d], start);
    }
    for (std::size_t i = 0; i < n; ++i) {
        to[offsets[digit(from[i])]++] = from[i];
    }
}

// Sorts `n` records in place by `key` with stable counting passes through `scratch`, least
// significant digit first, over the bits in which the keys differ.
template <typename Key>
void sort_by_key(inverse_record* records, std::size_t n, const Key& key, std::vector<inverse_record>& scratch) {
    const auto [lowest, highest] = std::minmax_element(records, records + n, [&](const inverse_record& a,
                                                                                const inverse_record& b) {
        return key(a) < key(b);
    });
    const std::uint32_t base = key(*lowest);
    const auto bits = static_cast<unsigned>(std::bit_width(key(*highest) - base));
    scratch.resize(std::max(scratch.size(), n));
    inverse_record* source = records;
    inverse_record* target = scratch.data();
    for (unsigned shift = 0; shift < bits; shift += digit_bits) {
        counting_pass(source, target, n, key, base, shift, std::min(digit_bits, bits - shift));
        std::swap(source, target);
    }
    if (source != records) {
        std::copy(source, source + n, records);
    }
}

const auto referenced = [](const inverse_record& r) { return r.referenced_id; };

// Sorts `n` records of one referenced id by the rest of the order. A model's owner history or
// geometric context can have hundreds of thousands of them, which counting passes on each member,
// least significant first, sort several times faster than comparisons do.
void sort_run(inverse_record* run, std::size_t n, std::vector<inverse_record>& scratch) {
    if (n < counted_run) {
        std::sort(run, run + n, inverse_index::record_less);
        return;
    }
    sort_by_key(run, n, [](const inverse_record& r) { return r.referencing_id; }, scratch);
    // The attribute position keeps its order as an unsigned number once its sign bit is flipped.
    sort_by_key(
        run, n,
        [](const inverse_record& r) {
            return static_cast<std::uint32_t>(static_cast<std::uint16_t>(r.attribute_index) ^ 0x8000u);
        },
        scratch);
    sort_by_key(run, n, [](const inverse_record& r) { return std::uint32_t{r.type_index}; }, scratch);
}

// Sorts the `n` records at `records` in place, so that sorting needs no second copy of the largest
// vector of a read. Every referenced id less `base` fits in `bits` bits. Radix passes on the
// referenced id, most significant digit first, exchange the records into the ranges of their digit
// and sort each range on its own; a range small enough to stay in the cache is sorted by counting
// passes through `scratch` instead, least significant digit first, which is faster than exchanging.
// The runs of one id are then sorted by the rest of the order. Records equal under the order are
// equal in every member, so the order in which the exchanges leave them does not show.
void sort_in_place(inverse_record* records, std::size_t n, std::uint32_t base, unsigned bits,
                   std::vector<inverse_record>& scratch) {
    if (bits == 0) {
        sort_run(records, n, scratch);
        return;
    }
    if (n < comparison_sort_limit) {
        std::sort(records, records + n, inverse_index::record_less);
        return;
    }
    if (n > cached_records) {
        digit_ranges ranges;
        exchange_by_digit(records, n, base, bits, std::min(bits, digit_bits), ranges);
        for (std::size_t d = 0; d < ranges.digits; ++d) {
            sort_in_place(records + ranges.begins[d], ranges.size(d),
                          base + (static_cast<std::uint32_t>(d) << ranges.shift), ranges.shift, scratch);
        }
        return;
    }
    sort_by_key(records, n, referenced, scratch);
    for (inverse_record* run = records; run != records + n;) {
        const std::uint32_t id = run->referenced_id;
        inverse_record* const end =
            std::find_if(run + 1, records + n, [id](const inverse_record& r) { return r.referenced_id != id; });
        if (end - run > 1) {
            sort_run(run, static_cast<std::size_t>(end - run), scratch);
        }
        run = end;
    }
}

// The largest referenced id, looked for on `parts` threads, a stretch each.
std::uint32_t largest_id(const inverse_record* records, std::size_t n, std::size_t parts) {
    std::vector<std::uint32_t> largest(parts, 0);
    on_threads(parts, [&](std::size_t part) {
        std::uint32_t mine = 0;
        for (std::size_t i = stretch_start(n, part, parts); i < stretch_start(n, part + 1, parts); ++i) {
            mine = std::max(mine, records[i].referenced_id);
        }
        largest[part] = mine;
    });
    return *std::max_element(largest.begin(), largest.end());
}

// The first pass exchanges on this thread what it counts on `parts` threads, and the ranges it
// makes are then sorted on `parts` threads, each taking the next range not yet taken.
void sort_on_threads(inverse_record* records, std::size_t n, unsigned bits, std::size_t parts) {
    digit_ranges ranges;
    exchange_by_digit(records, n, 0, bits, std::min(bits, digit_bits), ranges, parts);
    std::atomic<std::size_t> next_range{0};
    on_threads(parts, [&](std::size_t) {
        std::vector<inverse_record> scratch;
        for (std::size_t d = next_range.fetch_add(1); d < ranges.digits; d = next_range.fetch_add(1)) {
            sort_in_place(records + ranges.begins[d], ranges.size(d), static_cast<std::uint32_t>(d) << ranges.shift,
                          ranges.shift, scratch);
        }
    });
}

// Gives the memory of the room reserved beyond the records back to the system, its addresses
// staying with the vector: the room was touched at most in the huge page of the last records, and
// moving the records into a vector of exactly their number would fault in as much fresh memory as
// they take.
void give_back_room(std::vector<inverse_record>& records) noexcept {
    discard_small_pages(records.data() + records.size(), records.data() + records.capacity());
}

} // namespace

std::size_t remove_inverse_records(std::vector<inverse_record>& records, unsigned threads,
                                   const std::function<std::function<bool(const inverse_record&)>()>& make_test) {
    const std::size_t n = records.size();
    const std::size_t parts = parts_for(n, threads);
    inverse_record* const data = records.data();
    const auto stretch = [&](std::size_t part) { return data + stretch_start(n, part, parts); };
    // Made here, so that nothing a thread does can fail.
    std::vector<std::function<bool(const inverse_record&)>> tests;
    tests.reserve(parts);
    for (std::size_t part = 0; part < parts; ++part) {
        tests.push_back(make_test());
    }
    std::vector<std::size_t> kept(parts);
    on_threads(parts, [&](std::size_t part) {
        kept[part] = static_cast<std::size_t>(std::remove_if(stretch(part), stretch(part + 1), tests[part]) -
                                              stretch(part));
    });
    // What each stretch kept moves up behind what the stretches before it kept.
    inverse_record* end = data + kept[0];
    for (std::size_t part = 1; part < parts; ++part) {
        end = end == stretch(part) ? end + kept[part] : std::copy(stretch(part), stretch(part) + kept[part], end);
    }
    const auto removed = static_cast<std::size_t>(data + n - end);
    records.resize(n - removed);
    return removed;
}

void sort_inverse_records(std::vector<inverse_record>& records, unsigned threads) {
    const std::size_t n = records.size();
    const std::size_t parts = parts_for(n, threads);
    const auto bits = static_cast<unsigned>(std::bit_width(largest_id(records.data(), n, parts)));
    if (parts > 1 && bits != 0) {
        sort_on_threads(records.data(), n, bits, parts);
    } else {
        std::vector<inverse_record> scratch;
        sort_in_place(records.data(), n, 0, bits, scratch);
    }
    give_back_room(records);
}

} // namespace kestrum::impl
