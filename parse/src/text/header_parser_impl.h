#pragma once

// Template bodies of the header grammar; each reader kind instantiates them in its own source.

#include "text/header_parser.h"
#include "text/spf_lexer_impl.h"
#include "text/watched_file.h"

#include "kestrum/Header_section_schema_schema.h"
#include "kestrum/exception.h"
#include "kestrum/header_section_handles.h"
#include "kestrum/library_call.h"
#include "kestrum/logger.h"
#include "kestrum/schema.h"
#include "kestrum/spf_header.h"
#include "kestrum/storage.h"

#include <cstddef>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

namespace kestrum::impl {

namespace header_grammar {

// The positions of the grammar
//   ISO-10303-21 ; HEADER ; FILE_DESCRIPTION ( ... ) ; FILE_NAME ( ... ) ; FILE_SCHEMA ( ... ) ;
// each named by what it expects next.
inline constexpr int final_state = 13;

inline bool expects_semicolon(int state) {
    return state == 1 || state == 3 || state == 6 || state == 9 || state == 12;
}

inline bool expects_open_paren(int state) { return state == 5 || state == 8 || state == 11; }

inline bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

[[noreturn]] inline void fail_expecting(const std::string& what) { throw kestrum::exception("Expected " + what); }

inline void expect(const std::string& token, const std::string& expected) {
    if (token != expected) {
        fail_expecting(expected);
    }
}

// The word the grammar expects in a word position.
inline const std::string& expected_keyword(int state) {
    static const std::string opening = "ISO-10303-21";
    static const std::string section = "HEADER";
    switch (state) {
    case 0:
        return opening;
    case 2:
        return section;
    case 4:
        return Header_section_schema::file_description::Class().upper_name();
    case 7:
        return Header_section_schema::file_name::Class().upper_name();
    default:
        return Header_section_schema::file_schema::Class().upper_name();
    }
}

// The error for a token that has no place in the current position.
[[noreturn]] inline void unexpected(int state) {
    if (expects_semicolon(state)) {
        fail_expecting(";");
    }
    if (expects_open_paren(state)) {
        fail_expecting("(");
    }
    fail_expecting(expected_keyword(state));
}

inline kestrum::exception end_of_input(std::uint64_t offset) {
    return kestrum::exception("Unexpected end of file in the header section at offset " + std::to_string(offset));
}

} // namespace header_grammar

// Checks each token against the grammar position and reads the three entities' attribute lists.
template <typename R>
class header_consumer {
public:
    header_consumer(spf_header* header, in_memory_file_storage* storage, spf_lexer<R>* lexer)
        : header_(header), storage_(storage), lexer_(lexer) {}

    bool finished() const { return state_ == header_grammar::final_state; }

    bool punctuation(char c, std::size_t) {
        if (header_grammar::expects_semicolon(state_)) {
            if (c != ';') {
                header_grammar::unexpected(state_);
            }
            return ++state_ == header_grammar::final_state;
        }
        if (header_grammar::expects_open_paren(state_) && c == '(') {
            read_entity();
            ++state_;
            return false;
        }
        header_grammar::unexpected(state_);
    }

    bool string_literal(std::size_t) {
        lexer_->decoder().skip();
        header_grammar::unexpected(state_);
    }

    bool identifier(std::size_t, int) { header_grammar::unexpected(state_); }

    bool binary(std::size_t, const std::string&) { header_grammar::unexpected(state_); }

    bool enumeration(std::size_t, const std::string&) { header_grammar::unexpected(state_); }

    bool word(std::size_t, const std::string& text) {
        if (text.empty() || !header_grammar::is_letter(text.front())) {
            header_grammar::unexpected(state_);
        }
        // After an entity name a word cannot open its attribute list, so it is taken as the
        // start of the next statement, which needs the ";" first.
        if (header_grammar::expects_semicolon(state_) || header_grammar::expects_open_paren(state_)) {
            header_grammar::fail_expecting(";");
        }
        header_grammar::expect(text, header_grammar::expected_keyword(state_));
        lexer_->pop_pool_entry();
        ++state_;
        return false;
    }

private:
    // The list is read by the attribute-list parser, checked against the header-section schema;
    // the new record replaces the header's entity.
    void read_entity() {
        storage_->owner = header_->owner_file();
        switch (state_) {
        case 5:
            header_->set_file_description(load(Header_section_schema::file_description::Class()));
            break;
        case 8:
            header_->set_file_name(load(Header_section_schema::file_name::Class()));
            break;
        default:
            header_->set_file_schema(load(Header_section_schema::file_schema::Class()));
            break;
        }
    }

    std::shared_ptr<instance_data> load(const kestrum::entity& type) {
        return storage_->load(lexer_, std::optional<unsigned long>(), &type, nullptr, -1);
    }

    spf_header* header_;
    in_memory_file_storage* storage_;
    spf_lexer<R>* lexer_;
    int state_ = 0;
};

// Counts statement ends ahead of the reader, passing over string literals, without moving the
// reader; used to tell whether a header that arrives in pieces is all there.
template <typename R>
class statement_end_counter {
public:
    static constexpr bool needs_text = false;
    static constexpr std::size_t header_statements = 5;

    explicit statement_end_counter(spf_lexer<R>* lexer) : lexer_(lexer) {}

    std::size_t count() const { return count_; }

    bool punctuation(char c, std::size_t) { return c == ';' && ++count_ == header_statements; }
    bool string_literal(std::size_t) {
        lexer_->decoder().skip();
        return false;
    }
    bool identifier(std::size_t, int) { return false; }
    bool binary(std::size_t, const std::string&) { return false; }
    bool enumeration(std::size_t, const std::string&) { return false; }
    bool word(std::size_t, const std::string&) { return false; }

private:
    spf_lexer<R>* lexer_;
    std::size_t count_ = 0;
};

// Whether the buffered input ahead of the reader holds the whole header, or at least a token the
// header parse will refuse before it needs more input.
template <typename R>
bool header_is_buffered(const R& reader) {
    R ahead = reader;
    // The real parse reports the decoder's warnings; this look-ahead must not repeat them.
    kestrum::logger quiet;
    spf_lexer<R> lexer(&ahead, quiet);
    statement_end_counter<R> counter(&lexer);
    try {
        lexer.scan(counter);
    } catch (const std::out_of_range&) {
        return false;
    } catch (const std::exception&) {
        return true;
    }
    return counter.count() == statement_end_counter<R>::header_statements;
}

template <typename R>
header_outcome parse_header(spf_lexer<R>& lexer, in_memory_file_storage& storage, spf_header& target, logger& log,
                            const schema_definition*& schema, bool more_input_may_follow) {
    // A step of a call that reads a file, whose entry that was: the header is read whole.
    const held_cancellation held;
    R* const reader = lexer.reader();
    if (reader == nullptr || reader->eof()) {
        return header_outcome::not_started;
    }
    if (more_input_may_follow && !header_is_buffered(*reader)) {
        return header_outcome::not_started;
    }

    header_consumer<R> consumer(&target, &storage, &lexer);
    try {
        lexer.scan(consumer);
        if (!consumer.finished()) {
            throw header_grammar::end_of_input(reader->size());
        }
    } catch (const std::out_of_range&) {
        // Every read past the available bytes means the input ended inside the header.
        log.message(logger::error, header_grammar::end_of_input(reader->size()), express::base());
        return header_outcome::no_schema;
    } catch (const std::bad_alloc&) {
        // Memory that runs out says nothing about the header: the read fails as what it is.
        throw;
    } catch (const file_changed&) {
        // Nor does a file that changed while it was read.
        throw;
    } catch (const std::exception& e) {
        log.message(logger::error, e, express::base());
        return header_outcome::no_schema;
    }

    const std::vector<std::string> identifiers = target.file_schema().schema_identifiers();
    if (identifiers.size() != 1) {
        return header_outcome::no_schema;
    }
    try {
        schema = schema_by_name(identifiers.front());
    } catch (const kestrum::exception&) {
        // An unknown schema is the caller's to report: it turns it into a status of its own.
        return header_outcome::no_schema;
    }
    return header_outcome::schema_chosen;
}

} // namespace kestrum::impl
