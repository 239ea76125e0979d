#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "kestrum/file_reader.h"
#include "kestrum/mutable_attribute_value.h"
#include "kestrum/storage.h"

namespace kestrum {

class declaration;
class file;
class instance_data;
class logger;
class schema_definition;
class spf_header;
template <typename Reader>
class spf_lexer;

namespace impl {
struct data_chunk_access;
}

// The streaming parser of one exchange file. The header section is read once, at construction (or,
// in push mode, once its pages are all there); each `read_instance` then hands out the three header
// entities (unless switched off) and afterwards one data-section instance at a time, with its
// attribute row filled and checked against the schema named by FILE_SCHEMA. While it reads it
// gathers what a model needs afterwards: pending references (or references left unresolved in
// their slots), the inverse records of every reference, and the names of bypassed instances.
//
// A streamer serves one pass over its input and one thread at a time. Reading stops at the first
// empty result or when `status()` is no longer 0: 0 ready, 2 header not complete or schema not
// accepted, 4 reading stopped by an error (logged).
// The reader kind whose streamer reads from paths, memory blocks and pushed pages.
template <typename R>
concept whole_buffer_reader = std::same_as<R, file_reader<full_buffer_impl>>;

template <typename R>
class instance_streamer {
public:
    // Instance name (0 for a header entity), declaration, record. A data-section record is owned
    // by the caller alone; a header entity's record is shared with the header.
    using instance = std::tuple<std::size_t, const declaration*, std::shared_ptr<instance_data>>;

    // Reads the whole file at `path`; a file that cannot be read throws. The flag has no effect.
    instance_streamer(const std::string& path, bool, file* f, logger& log)
        requires whole_buffer_reader<R>;
    // Reads a copy of `length` bytes at `data`; a negative length throws std::invalid_argument.
    instance_streamer(void* data, int length, file* f, logger& log)
        requires whole_buffer_reader<R>;
    // Reads from the caller's reader, which must outlive the streamer, from its current position.
    instance_streamer(R* reader, file* f, logger& log);
    // Push mode: starts with no data; the caller feeds pages with `push_page`.
    instance_streamer(file* f, logger& log)
        requires whole_buffer_reader<R>;

    instance_streamer(const instance_streamer&) = delete;
    instance_streamer& operator=(const instance_streamer&) = delete;
    ~instance_streamer();

    std::optional<instance> read_instance();

    // Status 0, and input left to read.
    explicit operator bool() const;
    int status() const { return status_; }
    const schema_definition* schema() const { return schema_; }

    // The header the streamer reads into: the file's header record when a file with one is
    // attached, else the streamer's own (null until made).
    spf_header* header() const;
    // The same, making the streamer's own header when it would be null.
    spf_header* ensure_header();
    // Reads the header section from the reader's position.
    void initialize_header();

    std::vector<pending_reference>& references() { return references_; }
    const std::vector<pending_reference>& references() const { return references_; }
    impl::inverse_index& inverses() { return storage_.inverses; }
    const impl::inverse_index& inverses() const { return storage_.inverses; }
    // The names of the instances passed over for their type, in ascending order.
    std::vector<std::uint32_t>& bypassed_instances();
    // The typed values made while reading; a caller that keeps the instances must keep these as
    // well, or the handles in their slots expire.
    std::vector<std::shared_ptr<instance_data>> steal_instances();

    void resolve_references_in_place(bool in_place) { storage_.references_in_place = in_place; }
    void yield_header_instances(bool yield) { yield_header_instances_ = yield; }
    // Passes over the instances of these entities and of all their subtypes; names the schema does
    // not hold are ignored. Does nothing before a schema was accepted.
    void bypass_types(const std::set<std::string>& names);
    void materialize_bypass_types();

    // Push mode: appends a page and, while the header is not read yet, tries the header again.
    void push_page(const std::string& page)
        requires whole_buffer_reader<R>;
    // Whether a ";" (outside literals) lies in the buffered bytes ahead of the reader.
    bool has_semicolon() const
        requires whole_buffer_reader<R>;
    // How many ";" (outside literals) lie in the buffered bytes ahead of the reader.
    std::size_t semicolon_count() const
        requires whole_buffer_reader<R>;

private:
    friend struct impl::data_chunk_access;

    // What read_instance reads, for the libraries' reads, which are inside a call already.
    std::optional<instance> next_instance_();

    // Reads on in the data section from the reader's position, with the schema, bypassed types and
    // reference setting of `other`, whose header was read. `log` must be a logger a message capture
    // has taken over: each instance read is noted there as progress instead of a status line.
    instance_streamer(R* reader, const instance_streamer& other, logger& log);

    std::size_t count_semicolons_(bool stop_at_first) const;
    void report_end_before_endsec_();
    std::uint64_t complete_statements_end_();

    std::unique_ptr<R> owned_reader_;
    R* reader_;
    std::unique_ptr<spf_lexer<R>> lexer_;
    std::unique_ptr<spf_header> own_header_;
    file* file_;
    const schema_definition* schema_ = nullptr;
    impl::in_memory_file_storage storage_;
    int status_ = 2;
    logger* logger_;
    int instance_count_ = 0;
    std::vector<pending_reference> references_;
    int header_instances_yielded_ = 0;
    bool yield_header_instances_ = true;
    std::vector<const declaration*> bypassed_types_;
    std::vector<std::uint32_t> bypassed_instances_;
    std::vector<bool> bypass_bits_;

    // Entity keywords as written, with their declarations; failed lookups are forgotten after
    // each call, so an unusable keyword is reported again by a later call.
    std::unordered_map<std::string, const declaration*> type_cache_;
    // Where the reading stands among the file's sections, kept across calls: whether the input
    // ended before the ENDSEC that closes the DATA section can only be told at its end.
    std::uint8_t section_ = 0;
    // Push mode: pages may end inside a statement, so only statements whose ";" is buffered are
    // read; the bytes up to `complete_end_` hold whole statements, and the bytes up to
    // `looked_ahead_` have been searched for statement ends.
    bool pushed_ = false;
    // Reads one chunk of a data section that is read on several threads.
    bool chunk_ = false;
    std::uint64_t complete_end_ = 0;
    std::uint64_t looked_ahead_ = 0;
};

extern template class instance_streamer<file_reader<full_buffer_impl>>;
extern template class instance_streamer<file_reader<paged_file_impl>>;
extern template class instance_streamer<file_reader<pushed_sequential_impl>>;

} // namespace kestrum
