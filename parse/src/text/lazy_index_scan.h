#pragma once

// The structural pass of a lazy open: a walk over a stretch of the data section that finds every
// instance, its attribute list's offset, its references and its GlobalId, without building any
// value. A stretch is scanned into a compact result of its own, so that stretches can be scanned on
// several threads while the instances they found are filed in file order on one.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/huge_pages.h"
#include "base/message_capture.h"
#include "kestrum/express.h"
#include "kestrum/file_reader.h"
#include "kestrum/inverse_index.h"
#include "kestrum/logger.h"
#include "kestrum/spf_lexer.h"
#include "text/watched_file.h"
#include "values/load_reports.h"

namespace kestrum {

class declaration;
class file;
class instance_data;
class schema_definition;

namespace impl {

using paged_reader = file_reader<paged_file_impl>;

// Pages of 64 KiB, as every paged read of a lazily indexed file uses; the pass's offsets in damaged
// text depend on where pages end, so every reader of one pass cuts the file alike.
inline constexpr std::uint64_t lazy_page_size = 65536;

// What a lazily indexed storage keeps to parse its instances on first access: the file in pages,
// with a lexer (and its decoder) over it. What a parse reports is kept in `said`, to be written
// once the storage's loading lock is let go; what loads said that no reader has taken yet, and the
// loads that failed, are in `reports`.
struct lazy_source {
    explicit lazy_source(std::shared_ptr<watched_file> opened);

    // The file as the model opened it, which every page read is checked against.
    std::shared_ptr<watched_file> file;
    logger log;
    message_capture said{log};
    paged_reader reader;
    spf_lexer<paged_reader> lexer;
    load_reports reports;
};

// The deleter of the storage's lazy source; null is allowed.
void delete_lazy_source(void* source);

// What stays the same through the pass, shared by the threads that scan.
struct lazy_scan_setup {
    // The model the records are made for.
    kestrum::file* owner = nullptr;
    const schema_definition* schema = nullptr;
    // One byte per declaration of `schema`: instances of the marked ones are passed over.
    const std::vector<std::uint8_t>* bypass = nullptr;
    // Per declaration, whether its instances are filed by GlobalId (1) or not (0).
    const std::vector<std::uint8_t>* by_global_id = nullptr;
};

// Where the pass stands between two statements: all a scan that starts there needs to know.
struct lazy_scan_state {
    std::uint64_t position = 0;
    // One of the data_section values.
    std::uint8_t section = 0;
    // Whether an instance name or an ENDSEC was met, after which an ENDSEC ends the pass.
    bool seen = false;

    friend bool operator==(const lazy_scan_state&, const lazy_scan_state&) = default;
};

// Memory for the large lists of a stretch straight from the system, and given back to it as soon
// as the stretch is filed: from the general allocator, memory that one thread takes and another
// frees would stay with the process, on top of the model, until the process ends.
template <typename T>
struct stretch_allocator {
    using value_type = T;

    stretch_allocator() = default;
    template <typename U>
    stretch_allocator(const stretch_allocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) {
            throw std::bad_array_new_length();
        }
        return static_cast<T*>(map_memory(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { unmap_memory(p, n * sizeof(T)); }

    template <typename U>
    bool operator==(const stretch_allocator<U>&) const noexcept {
        return true;
    }
};

// One instance the pass found, to be filed. It carries all that filing needs, so that the filing
// thread reads nothing of the record, which the scanning thread made and still holds in its cache.
struct lazy_scanned_instance {
    // Its record, without attributes, made without an identity: it takes one when filed, in
    // file order. It knows where its attribute list begins.
    std::shared_ptr<instance_data> record;
    std::uint32_t name;
    // Its first record in the stretch's inverse records.
    std::uint32_t first_inverse;
    // The number of messages of the stretch logged before it was found.
    std::uint32_t messages;
    // Its GlobalId in the stretch's `global_ids`; none when the size is 0. The top bit of the size
    // is set when the text holds escapes and must be decoded first. Each instance with one has a
    // handle of its own in the stretch's `global_id_handles`, in the same order.
    std::uint32_t global_id;
    std::uint32_t global_id_size;
    const declaration* type;

    static constexpr std::uint32_t escaped = std::uint32_t{1} << 31;
};

// What one stretch of the pass found, from where it started up to the first statement that starts
// at or beyond its end (or to where the pass ends).
struct lazy_chunk {
    lazy_scan_state start;
    std::vector<lazy_scanned_instance, stretch_allocator<lazy_scanned_instance>> instances;
    std::vector<inverse_record, stretch_allocator<inverse_record>> inverses;
    // GlobalId texts, one after the other, and a handle for the GlobalId map to each one's record.
    std::string global_ids;
    std::vector<express::base> global_id_handles;
    // Names of the instances passed over because their type is bypassed.
    std::vector<std::uint32_t> skipped;
    // Type keywords that could not be used, each with the index of the message that reported it:
    // the pass reports each keyword once, so a later stretch's report of one is not written.
    std::vector<std::pair<std::string, std::size_t>> unusable_keywords;
    logger log;
    message_capture capture{log};

    // Set when the pass ends in this stretch: at the ENDSEC of the data section (no reason), or
    // with one of the fixed texts that make the caller read the file in full, and its offset.
    bool last = false;
    const char* reason = nullptr;
    std::uint64_t reason_offset = 0;
    // Otherwise: where the pass stands after the stretch's last statement.
    lazy_scan_state stop;
    // Any other failure (of the file, of memory): it ends the pass with this exception.
    std::exception_ptr failure;
};

// Scans from `chunk.start` with `reader` (any reader of the same file with pages of
// lazy_page_size) until a statement would start at or beyond `end`, or the pass ends. Records
// come from the arena current on the calling thread. Failures are kept in the chunk.
void lazy_scan_chunk(paged_reader& reader, const lazy_scan_setup& setup, std::uint64_t end, lazy_chunk& chunk);

} // namespace impl
} // namespace kestrum
