#pragma once

// The token machine that finds the data-section instances: it reads "#n = TYPE (" and hands the
// instance to a callback at its "(", passing over instances of bypassed or unusable types and
// statements of other forms by counting parentheses. The streamer runs it for one instance per
// call; the lazy index scan runs it over the whole data section.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestrum/exception.h"
#include "kestrum/logger.h"
#include "kestrum/schema.h"
#include "kestrum/spf_lexer.h"
#include "text/spf_lexer_impl.h"

namespace kestrum::impl {

// Entity keywords as written, with their declaration or null when the keyword is not usable.
using type_name_cache = std::unordered_map<std::string, const declaration*>;

// Where the statements met so far stand in the file; kept across the streamer's calls, since one
// call reads only one instance. Only text inside the DATA section must be instances.
enum data_section : std::uint8_t {
    before_data,   // the header's ENDSEC and anything up to the "DATA" keyword
    opening_data,  // from "DATA" to the ";" that ends its statement
    in_data,       // instances, up to the ENDSEC that closes the section
    after_data,    // that ENDSEC and what follows it
};

// Reported when the input ends before the DATA section is closed; `offset` is where it ends.
inline std::string input_ends_before_endsec_text(std::uint64_t offset) {
    return "file ends before ENDSEC at offset " + std::to_string(offset);
}

// Reported for a statement in the DATA section that is not an instance; `offset` is where it
// starts.
inline std::string not_an_instance_text(std::size_t offset) {
    return "text that is not an instance at offset " + std::to_string(offset);
}

// Flags is indexable by schema index (bits for the streamer, bytes for the lazy scan). Callback is
// called as bool(int name, const declaration*, std::size_t type_offset) with the reader just after
// the "(": true when it completed the instance, false to end the scan.
template <typename Reader, typename Flags, typename Callback>
class instance_header_consumer {
public:
    enum state_type : std::uint8_t {
        between = 0,
        after_name = 1,
        after_equals = 2,
        after_type = 3,
        passing_over = 4,
        completed = 5,
        // passing over a statement that is not an instance, up to its ";"
        skipping = 6,
    };

    instance_header_consumer(spf_lexer<Reader>& lexer, std::size_t limit, const schema_definition* schema,
                             const Flags* bypass, std::vector<std::uint32_t>* skipped, logger* log,
                             Callback* callback, type_name_cache* cache, bool one_instance, std::uint8_t* section)
        : limit(limit),
          schema(schema),
          bypass(bypass),
          skipped(skipped),
          log(log),
          callback(callback),
          cache(cache),
          one_instance(one_instance),
          section(section),
          lexer_(lexer) {}

    bool punctuation(char c, std::size_t offset) {
        switch (state) {
        case between:
            if (beyond_limit(offset)) {
                return true;
            }
            if (*section == opening_data && c == ';') {
                *section = in_data;
            }
            // The ";" after an instance that was passed over, or after a statement skipped.
            return c != ';' && *section == in_data && not_an_instance(offset, false);
        case after_name:
            if (c == '=') {
                resyncing_ = false;
                state = after_equals;
                return false;
            }
            return not_an_instance(statement_offset, c == ';');
        case after_equals:
            if (c == '(') {
                // A complex instance: several entities in one record, which no model here can hold.
                log->message(logger::error,
                             "Complex entity instance #" + std::to_string(name) + " at offset " +
                                 std::to_string(offset) + " is not supported",
                             express::base());
                pass_over();
                return false;
            }
            return not_an_instance(statement_offset, c == ';');
        case after_type:
            if (c == '(') {
                state = between;
                return open_instance();
            }
            return not_an_instance(statement_offset, c == ';');
        case passing_over:
            if (c == '(') {
                ++depth;
            } else if (c == ')' && --depth == 0) {
                state = between;
            }
            return false;
        case skipping:
            if (c == ';') {
                state = between;
            }
            return false;
        default:
            return after_completed(c == ';', offset) || (!one_instance && c != ';' && punctuation(c, offset));
        }
    }

    bool string_literal(std::size_t offset) {
        lexer_.decoder().skip();
        return other_token(offset);
    }

    bool binary(std::size_t offset, const std::string&) {
        lexer_.pop_pool_entry();
        return other_token(offset);
    }

    bool enumeration(std::size_t offset, const std::string&) {
        lexer_.pop_pool_entry();
        return other_token(offset);
    }

    // Instance names are positive; the lexer also lets a "-" through, and a negative name, once
    // filed as the unsigned number the models keep, would be written as a name no reader takes.
    bool identifier(std::size_t offset, int value) {
        switch (state) {
        case between:
            if (beyond_limit(offset)) {
                return true;
            }
            if (value < 0) {
                return not_an_instance(offset, false);
            }
            begin_statement(offset, value);
            return false;
        case passing_over:
            return false;
        case completed:
            return after_completed(false, offset) || identifier(offset, value);
        case skipping:
            // Perhaps the next instance: it is taken as one once its "=" follows.
            resume_with_name(offset, value);
            return false;
        default:
            // A statement cut short by the name of the next one, which is not lost with it.
            if (not_an_instance(statement_offset, false)) {
                return true;
            }
            resume_with_name(offset, value);
            return false;
        }
    }

    bool word(std::size_t offset, const std::string& text) {
        const bool letter = (text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z');
        switch (state) {
        case between: {
            if (beyond_limit(offset)) {
                return true;
            }
            bool stop = false;
            if (text == "ENDSEC") {
                stop = seen;
                seen = true;
                if (*section == in_data) {
                    *section = after_data;
                }
            } else if (text == "DATA" && *section != in_data) {
                *section = opening_data;
            } else if (*section == in_data) {
                return stray_word(offset, offset, text);
            }
            lexer_.pop_pool_entry();
            return stop;
        }
        case after_equals:
            if (!letter) {
                return stray_word(statement_offset, offset, text);
            }
            declaration_ = lookup(text, offset);
            type_offset = offset;
            state = after_type;
            lexer_.pop_pool_entry();
            return false;
        case passing_over:
            lexer_.pop_pool_entry();
            return false;
        case skipping:
            resume_at_embedded_name(offset, text);
            lexer_.pop_pool_entry();
            return false;
        case completed:
            return after_completed(false, offset) || word(offset, text);
        default:
            return stray_word(statement_offset, offset, text);
        }
    }

    // A malformed instance name outside any attribute list (such as "#1x="): the lexer could not
    // deliver it. In one-instance mode it is reported, like any statement that is not an
    // instance, and skipped to the end of its statement, so that reading goes on; returns false
    // where that cannot be done (inside a list being passed over, or in many-instance mode).
    bool skip_malformed_name(const invalid_token_exception& e) {
        if (!one_instance || state == passing_over) {
            return false;
        }
        // Within text already being skipped it is part of that text.
        if (state != skipping && !resyncing_) {
            log->message(logger::error, e, express::base());
        }
        resyncing_ = false;
        state = skipping;
        return true;
    }

    std::size_t limit;
    const schema_definition* schema;
    const Flags* bypass;
    std::vector<std::uint32_t>* skipped;
    logger* log;
    Callback* callback;
    type_name_cache* cache;
    std::uint8_t state = between;
    bool seen = false;
    int name = 0;
    const declaration* declaration_ = nullptr;
    std::size_t type_offset = 0;
    int depth = 0;
    bool one_instance;
    std::size_t resume_offset = 0;
    bool resume = false;
    // Offset of the instance name that opened the statement being read.
    std::size_t statement_offset = 0;
    // Whether a type keyword failed to resolve and was cached as such.
    bool cached_failures = false;
    // Shared with the caller and kept across scans.
    std::uint8_t* section;
    // Where the first statement that is not an instance starts; in many-instance mode it ends the
    // scan, so that the caller can read the file in a way that reports it.
    std::optional<std::size_t> first_stray;

private:
    // In one-instance mode the next call must begin with the token that stopped this one.
    bool stop_before(std::size_t offset) {
        if (one_instance) {
            resume_offset = offset;
            resume = true;
        }
        return true;
    }

    bool beyond_limit(std::size_t offset) { return offset >= limit && stop_before(offset); }

    bool other_token(std::size_t offset) {
        switch (state) {
        case between:
            return beyond_limit(offset) || (*section == in_data && not_an_instance(offset, false));
        case completed:
            return after_completed(false, offset) || (!one_instance && other_token(offset));
        case passing_over:
        case skipping:
            return false;
        default:
            return not_an_instance(statement_offset, false);
        }
    }

    // After a completed instance: the streamer's call ends at its ";" or before any other token;
    // the lazy scan goes on, taking that other token as it would between instances (the caller
    // does so).
    bool after_completed(bool semicolon, std::size_t offset) {
        state = between;
        if (one_instance) {
            return semicolon || stop_before(offset);
        }
        return false;
    }

    void resume_with_name(std::size_t offset, int value) {
        if (value >= 0) {
            begin_statement(offset, value);
            resyncing_ = true;
        }
    }

    void begin_statement(std::size_t offset, int value) {
        name = value;
        seen = true;
        statement_offset = offset;
        state = after_name;
    }

    // A statement of the DATA section that is not an instance, starting at `offset`: reported once
    // and passed over up to its ";" (`ends_statement` when the token at hand is that ";"). A
    // statement read again while resynchronising after one is not reported a second time.
    bool not_an_instance(std::size_t offset, bool ends_statement) {
        const bool report = !resyncing_;
        resyncing_ = false;
        state = ends_statement ? between : skipping;
        if (!report) {
            return false;
        }
        if (!first_stray) {
            first_stray = offset;
        }
        if (!one_instance) {
            return true;
        }
        log->message(logger::error, not_an_instance_text(offset), express::base());
        return false;
    }

    bool stray_word(std::size_t report_offset, std::size_t offset, const std::string& text) {
        const bool stop = not_an_instance(report_offset, false);
        if (!stop) {
            resume_at_embedded_name(offset, text);
        }
        lexer_.pop_pool_entry();
        return stop;
    }

    // The lexer joins the bytes up to the next delimiter into one word, separators dropped, so a
    // stray line runs into the name of the instance on the next line ("junk\n#10=" is the word
    // "junk#10"). When the word ends in "#" and a number, the reader goes back to that "#": the
    // next instance is read as such, not passed over with the junk.
    void resume_at_embedded_name(std::size_t offset, const std::string& text) {
        const std::size_t hash = text.rfind('#');
        int value;
        if (hash == std::string::npos || hash == 0 ||
            !parse_num_<int>(text.data() + hash + 1, text.size() - hash - 1, value)) {
            return;
        }
        Reader ahead = *lexer_.reader();
        ahead.seek(offset);
        std::size_t kept = 0;
        for (std::string_view run = ahead.contiguous(); !run.empty(); run = ahead.contiguous()) {
            for (std::size_t i = 0; i < run.size(); ++i) {
                if (is_separator(run[i])) {
                    continue;
                }
                if (kept++ == hash) {
                    lexer_.reader()->seek(ahead.offset() + i);
                    return;
                }
            }
            ahead.seek(ahead.offset() + run.size());
        }
    }

    void pass_over() {
        state = passing_over;
        depth = 1;
    }

    bool open_instance() {
        if (declaration_ == nullptr) {
            pass_over();
            return false;
        }
        if ((*bypass)[static_cast<std::size_t>(declaration_->schema_index())]) {
            skipped->push_back(static_cast<std::uint32_t>(name));
            pass_over();
            return false;
        }
        if (!(*callback)(name, declaration_, type_offset)) {
            return true;
        }
        state = completed;
        return false;
    }

    const declaration* lookup(const std::string& word, std::size_t offset) {
        if (const auto known = cache->find(word); known != cache->end()) {
            return known->second;
        }
        const declaration* found = nullptr;
        try {
            if (schema == nullptr) {
                throw exception("No schema for " + word);
            }
            found = schema->declaration_by_name(word);
            if (found->as_entity() == nullptr) {
                log->message(logger::error,
                             "Non-entity type " + found->name() + " at offset " + std::to_string(offset),
                             express::base());
                found = nullptr;
            }
        } catch (const exception& e) {
            log->message(logger::error, std::string(e.what()) + " at offset " + std::to_string(offset),
                         express::base());
            found = nullptr;
        }
        cached_failures = cached_failures || found == nullptr;
        cache->emplace(word, found);
        return found;
    }

    spf_lexer<Reader>& lexer_;
    // Set while the tokens after a skipped statement are tried as the start of the next instance;
    // a try that fails is part of the skipped text.
    bool resyncing_ = false;
};

} // namespace kestrum::impl
