#include "text/lazy_index_scan.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include "threads/forced_unwind.h"
#include "text/instance_header_consumer.h"
#include "kestrum/exception.h"
#include "kestrum/logger.h"
#include "kestrum/schema.h"
#include "text/spf_lexer_impl.h"
#include "values/model_arena.h"
#include "values/record_identities.h"
#include "values/text_offsets.h"

namespace kestrum::impl {

lazy_source::lazy_source(std::shared_ptr<watched_file> opened)
    : file(std::move(opened)), reader(file, lazy_page_size, 64), lexer(&reader, log) {
    // The scan that indexed the file reported them, in file order, as the full read does.
    decoder_access::leave_lowercase_hex_unreported(lexer.decoder());
}

void delete_lazy_source(void* source) { delete static_cast<lazy_source*>(source); }

namespace {

constexpr const char* file_ends_inside_an_instance = "file ends inside an instance";
constexpr const char* semicolon_inside_an_instance = "; inside an instance";
constexpr const char* expected_semicolon_after_paren = "expected ; after )";
// Damage between instances, which the full read reports with its offset.
constexpr const char* file_ends_before_endsec = "file ends before ENDSEC";
constexpr const char* text_that_is_not_an_instance = "text that is not an instance";
constexpr const char* invalid_token = "invalid token";
// A stretch reserves room for what this many bytes usually hold at most: the last one runs to the
// end of the file, which may be far.
constexpr std::uint64_t max_reserved = std::uint64_t{4} << 20;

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
    lazy_callback(spf_lexer<paged_reader>& lexer, const lazy_scan_setup& setup, lazy_chunk& chunk)
        : lexer_(lexer), reader_(*lexer.reader()), setup_(setup), chunk_(chunk) {}

    bool operator()(int name, const declaration* decl, std::size_t) {
        paged_reader& reader = reader_;
        const std::uint64_t start = reader.offset();
        const std::size_t first_inverse = chunk_.inverses.size();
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
                    lexer_.decoder().skip();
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
                    chunk_.inverses.push_back({static_cast<std::uint32_t>(referenced), referencing, entity_index,
                                               static_cast<std::int16_t>(attribute)});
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
                        if (lexer_.skip_comment() != 0) {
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

    bool failed() const { return chunk_.reason != nullptr; }

private:
    bool fail(const char* reason, std::uint64_t offset) {
        chunk_.last = true;
        chunk_.reason = reason;
        chunk_.reason_offset = offset;
        lexer_.reset_pool();
        return false;
    }

    // A reference whose number does not end at a delimiter within the bytes in view: collected
    // with whitespace dropped, up to the next delimiter, and read as a whole.
    int collect_reference(std::uint64_t offset) {
        paged_reader& reader = reader_;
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

    // Keeps the GlobalId candidate between the two offsets, copied through a second cursor so
    // that the scan's own position stays where it is. Only a text of 22 characters is a GlobalId;
    // one with escapes is kept whole, to be decoded when filed.
    void keep_global_id(lazy_scanned_instance& found, std::uint64_t begin, std::uint64_t end) {
        std::string& texts = chunk_.global_ids;
        const std::size_t first = texts.size();
        paged_reader span = reader_;
        span.seek(begin);
        while (span.offset() < end) {
            const std::string_view run = span.contiguous();
            const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(run.size(), end - span.offset()));
            texts.append(run.data(), take);
            span.seek(span.offset() + take);
        }
        const std::string_view text = std::string_view(texts).substr(first);
        const bool escaped = text.find('\\') != std::string_view::npos || text.find("''") != std::string_view::npos;
        if (!escaped && text.size() != 22) {
            texts.resize(first);
            return;
        }
        found.global_id = static_cast<std::uint32_t>(first);
        found.global_id_size = static_cast<std::uint32_t>(text.size()) | (escaped ? lazy_scanned_instance::escaped : 0);
        chunk_.global_id_handles.emplace_back(found.record);
    }

    void complete(std::uint32_t name, const declaration* decl, std::uint64_t offset, std::size_t first_inverse,
                  std::uint64_t span_begin, std::uint64_t span_end) {
        lazy_scanned_instance& found = chunk_.instances.emplace_back();
        found.record = make_record(setup_.owner, decl, name);
        text_offsets::note(*found.record, offset);
        found.name = name;
        found.type = decl;
        found.first_inverse = static_cast<std::uint32_t>(first_inverse);
        found.messages = static_cast<std::uint32_t>(chunk_.capture.here().entries);
        found.global_id = 0;
        found.global_id_size = 0;
        if (span_end > span_begin && (*setup_.by_global_id)[static_cast<std::size_t>(decl->schema_index())] != 0) {
            keep_global_id(found, span_begin, span_end);
        }
    }

    spf_lexer<paged_reader>& lexer_;
    paged_reader& reader_;
    const lazy_scan_setup& setup_;
    lazy_chunk& chunk_;
    std::string token_;
};

using lazy_consumer = instance_header_consumer<paged_reader, std::vector<std::uint8_t>, lazy_callback>;

// Hands the lexer's tokens to the instance consumer up to the end of the stretch: the first token
// at or beyond it that would begin a statement ends the scan, and where the last statement ended
// is noted, from which the pass would go on.
class stretch_consumer {
public:
    stretch_consumer(lazy_consumer& inner, paged_reader& reader, std::uint64_t end, lazy_chunk& chunk)
        : inner_(inner), reader_(reader), end_(end), chunk_(chunk), after_(chunk.start.position) {}

    bool punctuation(char c, std::size_t offset) {
        return at_end(offset) || after(inner_.punctuation(c, offset));
    }
    bool string_literal(std::size_t offset) { return at_end(offset) || after(inner_.string_literal(offset)); }
    bool binary(std::size_t offset, const std::string& text) {
        return at_end(offset) || after(inner_.binary(offset, text));
    }
    bool enumeration(std::size_t offset, const std::string& text) {
        return at_end(offset) || after(inner_.enumeration(offset, text));
    }
    bool identifier(std::size_t offset, int value) { return at_end(offset) || after(inner_.identifier(offset, value)); }
    bool word(std::size_t offset, const std::string& text) {
        if (at_end(offset)) {
            return true;
        }
        // A keyword looked up for the first time in this stretch reports itself when unusable.
        const bool looked_up = inner_.state == lazy_consumer::after_equals && !inner_.cache->contains(text);
        const std::size_t messages = chunk_.capture.here().entries;
        const std::string keyword = looked_up ? text : std::string();
        const bool stop = inner_.word(offset, text);
        if (looked_up && chunk_.capture.here().entries == messages + 1) {
            if (const auto found = inner_.cache->find(keyword); found != inner_.cache->end() && found->second == nullptr) {
                chunk_.unusable_keywords.emplace_back(keyword, messages);
            }
        }
        return after(stop);
    }

    // Whether the scan ended at the end of the stretch, where the pass stands then.
    bool reached_end = false;
    std::uint64_t statement_end() const { return after_; }

private:
    bool between_statements() const {
        return inner_.state == lazy_consumer::between || inner_.state == lazy_consumer::completed;
    }

    bool at_end(std::size_t offset) {
        if (offset < end_ || !between_statements()) {
            return false;
        }
        reached_end = true;
        return true;
    }

    bool after(bool stop) {
        if (!stop && between_statements()) {
            after_ = reader_.offset();
        }
        return stop;
    }

    lazy_consumer& inner_;
    paged_reader& reader_;
    const std::uint64_t end_;
    lazy_chunk& chunk_;
    std::uint64_t after_;
};

} // namespace

void lazy_scan_chunk(paged_reader& reader, const lazy_scan_setup& setup, std::uint64_t end, lazy_chunk& chunk) {
    const record_identities::deferral deferral;
    try {
        reader.seek(chunk.start.position);
        // About one instance per hundred bytes and one reference per 32, as in most files.
        const std::uint64_t bytes = end - std::min(end, chunk.start.position);
        chunk.instances.reserve(static_cast<std::size_t>(std::min(bytes, max_reserved) / 100 + 1));
        chunk.inverses.reserve(static_cast<std::size_t>(std::min(bytes, max_reserved) / 32 + 1));
        spf_lexer<paged_reader> lexer(&reader, chunk.log);
        lazy_callback callback(lexer, setup, chunk);
        type_name_cache cache;
        std::uint8_t section = chunk.start.section;
        lazy_consumer consumer(lexer, reader.size(), setup.schema, setup.bypass, &chunk.skipped, &chunk.log,
                               &callback, &cache, false, &section);
        consumer.seen = chunk.start.seen;
        stretch_consumer stretch(consumer, reader, end, chunk);
        try {
            lexer.scan(stretch);
        } catch (const invalid_token_exception&) {
            chunk.last = true;
            chunk.reason = invalid_token;
            chunk.reason_offset = reader.offset();
        } catch (const std::out_of_range&) {
            // A "/" that is the last byte of the file, between instances.
            section = before_data;
        }
        lexer.reset_pool();
        if (callback.failed() || chunk.reason != nullptr) {
            return;
        }
        if (stretch.reached_end) {
            chunk.stop = {stretch.statement_end(), section, consumer.seen};
            return;
        }
        chunk.last = true;
        if (consumer.first_stray) {
            chunk.reason = text_that_is_not_an_instance;
            chunk.reason_offset = *consumer.first_stray;
        } else if (section != after_data) {
            chunk.reason = file_ends_before_endsec;
            chunk.reason_offset = reader.size();
        }
    } catch (...) {
        impl::pass_on_forced_unwind();
        chunk.last = true;
        chunk.failure = std::current_exception();
    }
}

} // namespace kestrum::impl
