#pragma once

// The token machine that finds the data-section instances: it reads "#n = TYPE (" and hands the
// instance to a callback at its "(", passing over instances of bypassed or unusable types and
// statements of other forms by counting parentheses. The streamer runs it for one instance per
// call; the lazy index scan runs it over the whole data section.

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "kestrum/exception.h"
#include "kestrum/logger.h"
#include "kestrum/schema.h"
#include "kestrum/spf_lexer.h"

namespace kestrum::impl {

// Entity keywords as written, with their declaration or null when the keyword is not usable.
using type_name_cache = std::unordered_map<std::string, const declaration*>;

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
    };

    instance_header_consumer(spf_lexer<Reader>& lexer, std::size_t limit, const schema_definition* schema,
                             const Flags* bypass, std::vector<std::uint32_t>* skipped, logger* log,
                             Callback* callback, type_name_cache* cache, bool one_instance)
        : limit(limit),
          schema(schema),
          bypass(bypass),
          skipped(skipped),
          log(log),
          callback(callback),
          cache(cache),
          one_instance(one_instance),
          lexer_(lexer) {}

    bool punctuation(char c, std::size_t offset) {
        switch (state) {
        case between:
            return beyond_limit(offset);
        case after_name:
            state = c == '=' ? after_equals : between;
            return false;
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
            state = between;
            return false;
        case after_type:
            state = between;
            return c == '(' && open_instance();
        case passing_over:
            if (c == '(') {
                ++depth;
            } else if (c == ')' && --depth == 0) {
                state = between;
            }
            return false;
        default:
            return after_completed(c == ';', offset);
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

    bool identifier(std::size_t offset, int value) {
        switch (state) {
        case between:
            if (beyond_limit(offset)) {
                return true;
            }
            name = value;
            seen = true;
            statement_offset = offset;
            state = after_name;
            return false;
        case passing_over:
            return false;
        case completed:
            return after_completed(false, offset) || identifier(offset, value);
        default:
            state = between;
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
            }
            lexer_.pop_pool_entry();
            return stop;
        }
        case after_equals:
            if (letter) {
                declaration_ = lookup(text, offset);
                type_offset = offset;
                state = after_type;
            } else {
                state = between;
            }
            lexer_.pop_pool_entry();
            return false;
        case passing_over:
            lexer_.pop_pool_entry();
            return false;
        case completed:
            return after_completed(false, offset) || word(offset, text);
        default:
            lexer_.pop_pool_entry();
            state = between;
            return false;
        }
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
        if (state == between) {
            return beyond_limit(offset);
        }
        if (state == completed) {
            return after_completed(false, offset);
        }
        if (state != passing_over) {
            state = between;
        }
        return false;
    }

    // After a completed instance: the streamer's call ends at its ";" or before any other token;
    // the lazy scan goes on, taking that other token as it would between instances.
    bool after_completed(bool semicolon, std::size_t offset) {
        state = between;
        if (one_instance) {
            return semicolon || stop_before(offset);
        }
        return semicolon ? false : beyond_limit(offset);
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
};

} // namespace kestrum::impl
