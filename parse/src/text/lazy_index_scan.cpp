#include "text/lazy_index_scan.h"

#include <stdexcept>
#include <string_view>

#include "text/instance_header_consumer.h"
#include "kestrum/exception.h"
#include "kestrum/logger.h"
#include "kestrum/schema.h"
#include "kestrum/storage.h"
#include "text/spf_lexer_impl.h"

namespace kestrum::impl {

lazy_source::lazy_source(const std::string& path, logger& log) : reader(path, 65536, 64), lexer(&reader, log) {}

void delete_lazy_source(void* source) { delete static_cast<lazy_source*>(source); }

namespace {

constexpr const char* file_ends_inside_an_instance = "file ends inside an instance";
constexpr const char* semicolon_inside_an_instance = "; inside an instance";
constexpr const char* expected_semicolon_after_paren = "expected ; after )";
// Damage between instances, which the full read reports with its offset.
constexpr const char* file_ends_before_endsec = "file ends before ENDSEC";
constexpr const char* text_that_is_not_an_instance = "text that is not an instance";

// The position in `run` of the first of ( ) , / ; = from `from` on, or the size of the run. Words
// such as coordinates are passed over many bytes at a time.
std::size_t delimiter_at(std::string_view run, std::size_t from) {
    const char* const begin = run.data();
    return static_cast<std::size_t>(next_body_stop<0, false>(begin + from, begin + run.size()) - begin);
}

// Moves the reader to the next of ( ) , / ; = or the end of the input; whitespace does not end
// the run of bytes passed over.
void pass_over_to_delimiter(paged_reader& reader) {
    for (std::string_view run = reader.contiguous(); !run.empty(); run = reader.contiguous()) {
        const std::size_t i = delimiter_at(run, 0);
        reader.seek(reader.offset() + i);
        if (i < run.size()) {
            return;
        }
    }
}

// The per-instance pass over one attribute list, byte by byte: it only needs to know where the
// list ends, which references it holds at which top-level attribute, and whether attribute 0 is
// a string (a GlobalId candidate), so no token is built and no value converted.
class lazy_callback {
public:
    lazy_callback(lazy_source& source, in_memory_file_storage& storage, lazy_scan_outcome& outcome,
                  unsigned& max_id, const declaration* ifcroot, std::size_t declaration_count)
        : source_(source),
          storage_(storage),
          outcome_(outcome),
          max_id_(max_id),
          ifcroot_(ifcroot),
          derives_from_root_(declaration_count, unknown),
          type_lists_(declaration_count, nullptr) {}

    bool operator()(int name, const declaration* decl, std::size_t) {
        paged_reader& reader = source_.reader;
        const std::uint64_t start = reader.offset();
        const std::size_t first_inverse = storage_.inverses.records.size();
        const auto referencing = static_cast<std::uint32_t>(name);
        const auto entity_index = static_cast<std::uint16_t>(decl->schema_index());
        int depth = 1;
        int attribute = 0;
        bool closed = false;
        bool candidate = true;
        std::uint64_t span_begin = 0;
        std::uint64_t span_end = 0;
        for (;;) {
            const std::string_view run = reader.contiguous();
            if (run.empty()) {
                return fail(file_ends_inside_an_instance, start);
            }
            const std::uint64_t base = reader.offset();
            std::size_t i = 0;
            // Set when the reader was moved past bytes that may lie beyond this run.
            bool moved = false;
            while (i < run.size() && !moved) {
                const char c = run[i];
                const std::uint64_t p = base + i;
                switch (c) {
                case ' ':
                case '\t':
                case '\n':
                case '\r':
                    ++i;
                    break;
                case '\'':
                    reader.seek(p + 1);
                    source_.lexer.decoder().skip();
                    moved = true;
                    if (closed) {
                        return fail(expected_semicolon_after_paren, p);
                    }
                    if (depth == 1) {
                        if (attribute == 0 && candidate) {
                            span_begin = p + 1;
                            span_end = reader.offset() - 1;
                        }
                        candidate = false;
                    }
                    break;
                case '#': {
                    int referenced;
                    if (const std::size_t used = instance_name_in_place(run.substr(i + 1), referenced)) {
                        i += 1 + used;
                    } else {
                        reader.seek(p + 1);
                        referenced = collect_reference(p);
                        moved = true;
                    }
                    if (referenced < 0) {
                        // Refused by the attribute-list parser as well: the full read reports it.
                        throw invalid_token_exception(p, std::to_string(referenced), "instance name");
                    }
                    if (closed) {
                        return fail(expected_semicolon_after_paren, p);
                    }
                    storage_.inverses.add(static_cast<std::uint32_t>(referenced), referencing, entity_index, attribute);
                    candidate = candidate && depth != 1;
                    break;
                }
                case '(':
                case ')':
                case ',':
                case ';':
                case '$':
                case '*':
                case '=':
                    if (closed) {
                        if (c != ';') {
                            return fail(expected_semicolon_after_paren, p);
                        }
                        reader.seek(p + 1);
                        complete(referencing, decl, start, first_inverse, span_begin, span_end);
                        return true;
                    }
                    if (c == '(') {
                        ++depth;
                    } else if (c == ')') {
                        closed = depth-- == 1;
                    } else if (c == ',') {
                        attribute += depth == 1;
                    } else if (c == ';') {
                        return fail(semicolon_inside_an_instance, p);
                    } else {
                        candidate = candidate && depth != 1;
                    }
                    ++i;
                    break;
                case '/':
                    reader.seek(p);
                    moved = true;
                    try {
                        if (source_.lexer.skip_comment() != 0) {
                            break;
                        }
                    } catch (const std::out_of_range&) {
                        // A "/" that is the last byte of the file.
                        return fail(file_ends_inside_an_instance, start);
                    }
                    if (closed) {
                        return fail(expected_semicolon_after_paren, p);
                    }
                    candidate = candidate && depth != 1;
                    reader.seek(p + 1);
                    pass_over_to_delimiter(reader);
                    break;
                default:
                    // A number, an enumeration, a binary, a type name: up to the next delimiter.
                    if (closed) {
                        return fail(expected_semicolon_after_paren, p);
                    }
                    candidate = candidate && depth != 1;
                    i = delimiter_at(run, i + 1);
                    if (i == run.size()) {
                        reader.seek(base + i);
                        pass_over_to_delimiter(reader);
                        moved = true;
                    }
                    break;
                }
            }
            if (!moved) {
                reader.seek(base + i);
            }
        }
    }

private:
    static constexpr std::int8_t unknown = -1;

    bool fail(const char* reason, std::uint64_t offset) {
        outcome_.reason = reason;
        outcome_.offset = offset;
        source_.lexer.reset_pool();
        return false;
    }

    // A reference whose number does not end at a delimiter within the bytes in view: collected
    // with whitespace dropped, up to the next delimiter, and read as a whole.
    int collect_reference(std::uint64_t offset) {
        paged_reader& reader = source_.reader;
        token_.clear();
        for (std::string_view run = reader.contiguous(); !run.empty(); run = reader.contiguous()) {
            std::size_t i = 0;
            while (i < run.size() && !is_delimiter(run[i])) {
                if (!is_separator(run[i])) {
                    token_.push_back(run[i]);
                }
                ++i;
            }
            reader.seek(reader.offset() + i);
            if (i < run.size()) {
                break;
            }
        }
        int value;
        if (!parse_num_<int>(token_.data(), token_.size(), value)) {
            throw invalid_token_exception(offset, token_, "instance name");
        }
        return value;
    }

    // The map's lists stay where they are while the pass files instances, so each is looked up
    // once.
    std::vector<express::base>& type_list(const declaration* decl) {
        std::vector<express::base>*& list = type_lists_[static_cast<std::size_t>(decl->schema_index())];
        if (list == nullptr) {
            list = &storage_.by_type[decl];
        }
        return *list;
    }

    bool derives_from_root(const declaration* decl) {
        std::int8_t& known = derives_from_root_[static_cast<std::size_t>(decl->schema_index())];
        if (known == unknown) {
            known = ifcroot_ != nullptr && decl->is(*ifcroot_) ? 1 : 0;
        }
        return known == 1;
    }

    void complete(std::uint32_t name, const declaration* decl, std::uint64_t offset, std::size_t first_inverse,
                  std::uint64_t span_begin, std::uint64_t span_end) {
        const std::string* global_id = nullptr;
        if (span_end > span_begin && derives_from_root(decl)) {
            // Copied through a second cursor, so the scan's own position stays where it is.
            paged_reader span = source_.reader;
            span.seek(span_begin);
            token_.clear();
            while (span.offset() < span_end) {
                const std::string_view run = span.contiguous();
                const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(run.size(), span_end - span.offset()));
                token_.append(run.data(), take);
                span.seek(span.offset() + take);
            }
            global_id = &token_;
        }
        if (storage_.index_lazy_instance(name, decl, type_list(decl), offset, global_id, max_id_)) {
            outcome_.replaced[name] = first_inverse;
        }
        outcome_.order.filed(decl, name);
    }

    lazy_source& source_;
    in_memory_file_storage& storage_;
    lazy_scan_outcome& outcome_;
    unsigned& max_id_;
    const declaration* ifcroot_;
    std::vector<std::int8_t> derives_from_root_;
    std::vector<std::vector<express::base>*> type_lists_;
    std::string token_;
};

} // namespace

lazy_scan_outcome lazy_index_scan(lazy_source& source, in_memory_file_storage& storage, const schema_definition* schema,
                                  const std::vector<std::uint8_t>& bypass, unsigned& max_id,
                                  const declaration* ifcroot) {
    lazy_scan_outcome outcome;
    outcome.order = type_list_order(schema->declarations().size());
    lazy_callback callback(source, storage, outcome, max_id, ifcroot, schema->declarations().size());
    type_name_cache cache;
    std::uint8_t section = before_data;
    instance_header_consumer<paged_reader, std::vector<std::uint8_t>, lazy_callback> consumer(
        source.lexer, source.reader.size(), schema, &bypass, &storage.skipped_ids, storage.logger, &callback, &cache,
        false, &section);
    try {
        source.lexer.scan(consumer);
    } catch (const std::out_of_range&) {
        // A "/" that is the last byte of the file, between instances.
        section = before_data;
    }
    source.lexer.reset_pool();
    if (outcome.reason == nullptr && consumer.first_stray) {
        outcome.reason = text_that_is_not_an_instance;
        outcome.offset = *consumer.first_stray;
    } else if (outcome.reason == nullptr && section != after_data) {
        outcome.reason = file_ends_before_endsec;
        outcome.offset = source.reader.size();
    }
    return outcome;
}

} // namespace kestrum::impl
