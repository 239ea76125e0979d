#pragma once

// The attribute-list parser's template bodies, compiled once per reader kind by the reading-chain
// sources. The parser is a consumer of the lexer: it keeps a stack of open lists (the attribute
// list itself, nested aggregates, typed values, lists it skips) and reacts to each token by the
// innermost one and the schema. Schema mismatches are logged and reading goes on; only malformed
// tokens (and failures of the byte source) end a parse with an exception.

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/thread_owned.h"
#include "values/direct_aggregate.h"
#include "text/plain_list.h"
#include "kestrum/character_decoder.h"
#include "kestrum/exception.h"
#include "kestrum/instance_data.h"
#include "kestrum/logger.h"
#include "kestrum/schema.h"
#include "kestrum/spf_lexer.h"
#include "kestrum/storage.h"
#include "text/spf_lexer_impl.h"
#include "values/variant_array_impl.h"

namespace kestrum::impl {

// How the parser sees the parameters of one declaration: all attributes of an entity, the
// underlying type of a defined type, the enumeration itself (through a named type made for it)
// for an enumeration type, and one untyped parameter for any other declaration.
struct parameter_type_view {
    explicit parameter_type_view(const declaration* decl);

    std::size_t count() const;
    // Null beyond the parameters, and for the parameter of a declaration that gives no type.
    const parameter_type* type(std::size_t i) const;

    const declaration* decl;
    const std::vector<const attribute*>* attributes = nullptr;
    std::unique_ptr<named_type> wrapper;
};

// Follows named types through defined types to what they are defined as; null when a defined type
// has no underlying type.
const parameter_type* walk_parameter_type(const parameter_type* type);
// The aggregate type a parameter type stands for, or null.
const aggregation_type* aggregate_type_of(const parameter_type* type);
// The enumeration a parameter type names, or null.
const enumeration_type* enumeration_of(const parameter_type* type);

void warn_attribute_count(const declaration* decl, std::optional<unsigned long> id, unsigned long expected,
                          unsigned long found, kestrum::logger& logger);

// The value of a number token: its kind follows the text alone, never the schema.
using number_value = std::variant<long long, double>;
number_value parse_number(std::size_t offset, const std::string& word);
void report_semicolon_in_list(kestrum::logger& logger, std::size_t offset);
void report_input_ends_in_list(kestrum::logger& logger, std::size_t offset);

template <typename R>
class list_consumer {
public:
    enum frame_kind : std::uint8_t { attribute_list = 0, aggregate = 1, skipped = 2 };

    struct frame {
        // Every member has its initial value below; a frame is made per open list, and zeroing
        // the whole of it first would cost more than setting the members.
        frame() noexcept {}

        std::uint8_t kind = skipped;
        const declaration* decl = nullptr;
        std::optional<parameter_type_view> params;
        std::optional<variant_array> row;
        std::size_t count = 0;
        std::size_t index = 0;
        std::size_t values = 0;
        int attribute_override = -1;
        const aggregation_type* aggregate_type = nullptr;
        std::optional<direct_aggregate> builder;
        int aggregate_attribute = -1;
        int depth = 0;
        // The attribute left null because a list inside it held a real that no double holds.
        std::size_t nulled_index = static_cast<std::size_t>(-1);
    };

    list_consumer(in_memory_file_storage* storage, spf_lexer<R>* lexer, std::optional<unsigned long> instance_id,
                  const entity* instance_entity, kestrum::logger& log)
        : storage(storage),
          logger(log),
          lexer(lexer),
          instance_id(instance_id),
          instance_entity(instance_entity),
          spares(aggregate_spares::of_this_thread()),
          spare_frames_(spare_frames()) {
        // A stack of frames is large; the one the last parse on this thread left behind is taken
        // over with its room, so that parsing an instance does not allocate one.
        frames.swap(spare_frames_);
        if (frames.capacity() == 0) {
            frames.reserve(8);
        }
    }

    ~list_consumer() {
        frames.clear();
        if (frames.capacity() > spare_frames_.capacity()) {
            frames.swap(spare_frames_);
        }
    }

    list_consumer(const list_consumer&) = delete;
    list_consumer& operator=(const list_consumer&) = delete;

    void push_list(const declaration* decl, int attribute_override) {
        frame& f = frames.emplace_back();
        f.kind = attribute_list;
        f.decl = decl;
        f.params.emplace(decl);
        f.count = f.params->count();
        f.row.emplace(f.count);
        f.attribute_override = attribute_override;
    }

    bool punctuation(char c, std::size_t offset) {
        if (c == ';') {
            // A statement end inside an open list: the instance ends here, and the ";" is left
            // for the caller, who reads it as the end of the statement.
            semicolon_offset = offset;
            return true;
        }
        if (take_pending_type()) {
            return false;
        }
        frame& f = frames.back();
        switch (c) {
        case '(':
            if (!plain_list_read(f)) {
                open_list(f);
            }
            return false;
        case ')':
            return !close();
        case ',':
            if (f.kind == attribute_list) {
                ++f.index;
            }
            return false;
        case '*':
            if (f.kind == attribute_list) {
                count_value(f, kestrum::derived{});
            } else if (f.kind == aggregate) {
                f.builder->append(kestrum::derived{});
            }
            return false;
        default:  // "$" and "=" take a position without a value
            if (f.kind == attribute_list) {
                ++f.values;
            }
            return false;
        }
    }

    bool string_literal(std::size_t) {
        std::string text = lexer->decoder();
        if (take_pending_type()) {
            return false;
        }
        frame& f = frames.back();
        if (f.kind == attribute_list) {
            count_value(f, std::move(text));
        } else if (f.kind == aggregate) {
            f.builder->append_element(text);
        }
        return false;
    }

    bool binary(std::size_t, const std::string& body) {
        if (take_pending_type()) {
            return false;
        }
        frame& f = frames.back();
        if (f.kind == attribute_list) {
            ++f.values;
            if (f.index < f.count) {
                f.row->set(f.index, binary_from_text(body));
            }
        } else if (f.kind == aggregate) {
            f.builder->append_element(binary_from_text(body));
        }
        return false;
    }

    bool enumeration(std::size_t offset, const std::string& literal) {
        if (literal == "T" || literal == "F" || literal == "U") {
            const char letter = literal[0];
            lexer->pop_pool_entry();
            if (take_pending_type()) {
                return false;
            }
            if (letter == 'U') {
                value_token(boost::logic::tribool(boost::logic::indeterminate));
            } else {
                value_token(letter == 'T');
            }
            return false;
        }
        if (take_pending_type()) {
            return false;
        }
        enumeration_check(offset, literal);
        return false;
    }

    bool identifier(std::size_t offset, int name) {
        if (name < 0) [[unlikely]] {
            // No instance has a negative name; kept as an unsigned number it would be written as
            // a name no reader takes.
            throw invalid_token_exception(offset, std::to_string(name), "instance name");
        }
        if (take_pending_type()) {
            return false;
        }
        frame& f = frames.back();
        if (f.kind == skipped) {
            return false;
        }
        const int attribute = f.kind == aggregate ? f.aggregate_attribute
                              : f.attribute_override != -1 ? f.attribute_override
                                                           : static_cast<int>(f.index);
        // Recorded even when the value falls beyond the declared attributes and is dropped.
        if (instance_entity && instance_id && storage->track_inverses) {
            storage->inverses.add(static_cast<std::uint32_t>(name), static_cast<std::uint32_t>(*instance_id),
                                  static_cast<std::uint16_t>(instance_entity->schema_index()), attribute);
        }
        const reference_element reference = kestrum::instance_reference{static_cast<std::uint32_t>(name), offset};
        if (f.kind == aggregate) {
            f.builder->append_element(reference);
        } else {
            ++f.values;
            if (f.index < f.count) {
                set_direct_attribute(*f.row, instance_id, storage->references, storage->references_in_place, f.index,
                                     f.attribute_override, reference);
            }
        }
        return false;
    }

    bool word(std::size_t offset, const std::string& text) {
        const char first = text[0];
        if ((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z')) {
            if (!take_pending_type()) {
                type_name(offset, text);
            }
            return false;
        }
        // Converted before anything else, so a malformed number throws even in a skipped list.
        const number_value number = parse_number(offset, text);
        const double* real = std::get_if<double>(&number);
        if (real != nullptr && !std::isfinite(*real)) [[unlikely]] {
            if (!take_pending_type()) {
                non_finite_real(offset, text);
            }
            lexer->pop_pool_entry();
            return false;
        }
        lexer->pop_pool_entry();
        if (take_pending_type()) {
            return false;
        }
        std::visit([this](auto value) { this->value_token(value); }, number);
        return false;
    }

    // The reaction to ")"; false exactly when the outermost list has just been closed. Kept out of
    // line, like the other rare or long reactions, so that the frequent ones stay small enough to
    // be inlined into the lexer's loop.
    [[gnu::noinline]] bool close() {
        frame& f = frames.back();
        if (f.kind == skipped) {
            if (--f.depth == 0) {
                frames.pop_back();
            }
            return true;
        }
        if (f.kind == aggregate) {
            if (f.builder->element_count() == 0) {
                append_empty_direct_aggregate(f.aggregate_type, *f.builder);
            }
            // Handed over from its frame, which goes right after.
            frame& parent = frames[frames.size() - 2];
            if (parent.kind == aggregate) {
                f.builder->offer_to(*parent.builder);
            } else if (parent.kind == attribute_list && parent.nulled_index != parent.index) {
                std::move(*f.builder)
                    .store_into(*parent.row, parent.index, instance_id, storage->references,
                                storage->references_in_place, parent.attribute_override);
            }
            frames.pop_back();
            return true;
        }
        warn_attribute_count(f.decl, instance_id, f.count, f.values, logger);
        const declaration* decl = f.decl;
        variant_array row = std::move(*f.row);
        frames.pop_back();
        if (frames.empty()) {
            result.emplace(std::move(row));
            finished = true;
            return false;
        }
        // A typed value: an instance of its own without a name, owned by the storage.
        --typed_values_open;
        const std::uint32_t id =
            decl && decl->as_entity() && instance_id ? static_cast<std::uint32_t>(*instance_id) : 0;
        auto record = make_record(storage->owner, decl, id, std::move(row));
        record->populate_derived_();
        storage->instances.push_back(record);
        const express::base handle(record);
        frame& parent = frames.back();
        if (parent.kind == aggregate) {
            parent.builder->append_element(reference_element(handle));
        } else if (parent.kind == attribute_list && parent.index < parent.count) {
            parent.row->set(parent.index, handle);
        }
        return true;
    }

    in_memory_file_storage* storage;
    kestrum::logger& logger;
    spf_lexer<R>* lexer;
    std::vector<frame> frames;
    std::optional<unsigned long> instance_id;
    const entity* instance_entity;
    bool pending_type = false;
    bool pending_type_kept = false;
    int pending_type_attribute = -1;
    const declaration* pending_type_decl = nullptr;
    bool finished = false;
    std::optional<variant_array> result;
    std::optional<std::size_t> semicolon_offset;
    aggregate_spares& spares;

private:
    // This thread's spare stack of frames, which takes the stack back with its room when the parse ends.
    std::vector<frame>& spare_frames_;

    static std::vector<frame>& spare_frames() {
        static thread_owned<std::vector<frame>> spare;
        return spare.get();
    }

    // Writing and walking a model follow typed values into the typed values they hold, one call
    // deeper each time; text that nests them without end must not become a model that exhausts
    // the stack of whoever writes it. Real files nest them once.
    static constexpr int max_typed_value_nesting = 32;
    int typed_values_open = 0;

    // A type name was just read: the token after it opens the typed value's list, whatever it is.
    bool take_pending_type() {
        if (!pending_type) {
            return false;
        }
        pending_type = false;
        if (pending_type_kept) {
            push_list(pending_type_decl, pending_type_attribute);
            ++typed_values_open;
        } else {
            push_skipped();
        }
        return true;
    }

    void push_skipped() {
        frame& f = frames.emplace_back();
        f.depth = 1;
    }

    void push_aggregate(const aggregation_type* type, int attribute) {
        frame& f = frames.emplace_back();
        f.kind = aggregate;
        f.aggregate_type = type;
        f.aggregate_attribute = attribute;
        f.builder.emplace(logger, &spares);
    }

    // Lists of numbers and references (coordinates, index triples, lists of parts) are most of a
    // model's text. One that opens an aggregate and holds nothing else is read straight from the
    // bytes in view, with the reactions its tokens would get: the "(", each element, the ")".
    bool plain_list_read(frame& f) {
        if (f.kind != aggregate && !(f.kind == attribute_list && f.index < f.count)) {
            return false;
        }
        std::array<plain_list_item, 32> items;
        std::size_t count = 0;
        const std::size_t length = plain_list(lexer->reader()->contiguous(), items, count);
        if (length == 0) {
            return false;
        }
        const std::uint64_t start = lexer->reader()->offset();
        lexer->reader()->seek(start + length);
        if (f.kind == aggregate && count != 0 && nested_numbers(*f.builder, items, count)) {
            return true;
        }
        open_list(f);
        for (std::size_t i = 0; i < count; ++i) {
            const plain_list_item& item = items[i];
            if (item.kind == plain_list_item::name) {
                identifier(static_cast<std::size_t>(start + item.position), item.reference);
            } else if (item.kind == plain_list_item::integer) {
                value_token(item.integer_value);
            } else {
                value_token(item.real_value);
            }
        }
        close();
        return true;
    }

    // A list of numbers inside a list of lists that already holds lists of that kind (the second
    // and later index triples or coordinate tuples) ends up appended as a vector of its numbers,
    // reals when any of them is one; that vector is made at once.
    template <std::size_t N>
    static bool nested_numbers(direct_aggregate& parent, const std::array<plain_list_item, N>& items,
                               std::size_t count) {
        bool any_real = false;
        for (std::size_t i = 0; i < count; ++i) {
            if (items[i].kind == plain_list_item::name) {
                return false;
            }
            any_real = any_real || items[i].kind == plain_list_item::real;
        }
        if (any_real) {
            if (!parent.takes_directly<std::vector<double>>()) {
                return false;
            }
            std::vector<double> reals;
            reals.reserve(count);
            for (std::size_t i = 0; i < count; ++i) {
                reals.push_back(items[i].kind == plain_list_item::real ? items[i].real_value
                                                                       : static_cast<double>(items[i].integer_value));
            }
            parent.append_element(std::move(reals));
        } else {
            if (!parent.takes_directly<std::vector<long long>>()) {
                return false;
            }
            std::vector<long long> integers;
            integers.reserve(count);
            for (std::size_t i = 0; i < count; ++i) {
                integers.push_back(items[i].integer_value);
            }
            parent.append_element(std::move(integers));
        }
        return true;
    }

    void open_list(frame& f) {
        if (f.kind == skipped) {
            ++f.depth;
        } else if (f.kind == aggregate) {
            const aggregation_type* type =
                f.aggregate_type ? aggregate_type_of(f.aggregate_type->element_type()) : nullptr;
            push_aggregate(type, f.aggregate_attribute);
        } else {
            ++f.values;
            if (f.index < f.count) {
                push_aggregate(aggregate_type_of(f.params->type(f.index)),
                               f.attribute_override != -1 ? f.attribute_override : static_cast<int>(f.index));
            } else {
                push_skipped();
            }
        }
    }

    template <typename T>
    void count_value(frame& f, T&& value) {
        ++f.values;
        if (f.index < f.count) {
            f.row->set(f.index, std::forward<T>(value));
        }
    }

    template <typename T>
    void value_token(const T& value) {
        frame& f = frames.back();
        if (f.kind == attribute_list) {
            count_value(f, value);
        } else if (f.kind == aggregate) {
            f.builder->append_element(value);
        }
    }

    [[gnu::noinline]] void enumeration_check(std::size_t offset, const std::string& literal) {
        frame& f = frames.back();
        if (f.kind == skipped) {
            return;
        }
        const enumeration_type* type;
        long position;
        if (f.kind == attribute_list) {
            ++f.values;
            if (f.index >= f.count) {
                return;
            }
            position = static_cast<long>(f.index);
            type = enumeration_of(walk_parameter_type(f.params->type(f.index)));
        } else {
            position = f.aggregate_attribute;
            type = f.aggregate_type ? enumeration_of(f.aggregate_type->element_type()) : nullptr;
        }
        if (!type) {
            logger.message(kestrum::logger::error, "VAL", 13,
                           "An enumeration literal '" + literal + "' is not expected at attribute index '" +
                               std::to_string(position) + "' at offset " + std::to_string(offset),
                           express::base());
            return;
        }
        std::size_t item;
        try {
            item = type->lookup_enum_offset(literal);
        } catch (const kestrum::exception&) {
            logger.message(kestrum::logger::error, "VAL", 12,
                           "An enumeration literal '" + literal + "' is not valid for type '" + type->name() +
                               "' at offset " + std::to_string(offset),
                           express::base());
            return;
        }
        const kestrum::enumeration_reference value{type, item};
        if (f.kind == attribute_list) {
            f.row->set(f.index, value);
        } else {
            f.builder->append(value);
        }
    }

    // A real literal beyond the range of a double (1E999) reads as an infinity, which no model may
    // hold and no writer may write: the attribute that holds it stays null, the whole list
    // around it included, and the rest is read.
    [[gnu::noinline]] void non_finite_real(std::size_t offset, const std::string& text) {
        frame& f = frames.back();
        if (f.kind == skipped) {
            return;
        }
        logger.message(kestrum::logger::error,
                       "Real literal " + text + " does not fit a finite number at offset " + std::to_string(offset),
                       express::base());
        if (f.kind == attribute_list) {
            ++f.values;
            return;
        }
        for (auto at = frames.rbegin(); at != frames.rend(); ++at) {
            if (at->kind == attribute_list) {
                at->nulled_index = at->index;
                return;
            }
        }
    }

    [[gnu::noinline]] void type_name(std::size_t offset, const std::string& name) {
        frame& f = frames.back();
        if (f.kind == skipped) {
            return;
        }
        const declaration* decl;
        try {
            decl = storage->parsing_schema()->declaration_by_name(name);
        } catch (const kestrum::exception& e) {
            const std::string text = std::string(e.what()) + " at offset " + std::to_string(offset);
            if (f.kind == aggregate) {
                logger.message(kestrum::logger::error, "SYN", 123, text, express::base());
            } else {
                logger.message(kestrum::logger::error, text, express::base());
            }
            return;
        }
        pending_type = true;
        pending_type_decl = decl;
        if (f.kind == aggregate) {
            pending_type_kept = true;
            pending_type_attribute = f.aggregate_attribute;
        } else {
            ++f.values;
            pending_type_kept = f.index < f.count;
            pending_type_attribute = f.attribute_override != -1 ? f.attribute_override : static_cast<int>(f.index);
        }
        if (pending_type_kept && typed_values_open == max_typed_value_nesting) {
            logger.message(kestrum::logger::error,
                           "Typed value nested more than " + std::to_string(max_typed_value_nesting) +
                               " deep at offset " + std::to_string(offset),
                           express::base());
            pending_type_kept = false;
        }
    }
};

template <typename R>
variant_array in_memory_file_storage::load_attributes(spf_lexer<R>* lexer, std::optional<unsigned long> id,
                                                      const declaration* decl, const entity* entity,
                                                      int attribute_override, kestrum::logger& log) {
    const std::size_t start = lexer->reader()->offset();
    list_consumer<R> consumer(this, lexer, id, entity, log);
    consumer.push_list(decl, attribute_override);
    lexer->scan(consumer);
    if (!consumer.finished) {
        if (consumer.semicolon_offset) {
            report_semicolon_in_list(log, *consumer.semicolon_offset);
            lexer->reader()->seek(*consumer.semicolon_offset);
        } else {
            report_input_ends_in_list(log, start);
        }
        // Every open list is closed as if its ")" had been read, with the same checks.
        while (!consumer.finished) {
            consumer.close();
        }
    }
    return std::move(*consumer.result);
}

template <typename R>
std::shared_ptr<instance_data> in_memory_file_storage::load(spf_lexer<R>* lexer, std::optional<unsigned long> id,
                                                            const declaration* decl, const entity* entity,
                                                            int attribute_override) {
    variant_array row = load_attributes(lexer, id, decl, entity, attribute_override, *logger);
    const std::uint32_t name = decl && decl->as_entity() && id ? static_cast<std::uint32_t>(*id) : 0;
    auto record = make_record(owner, decl, name, std::move(row));
    record->populate_derived_();
    return record;
}

} // namespace kestrum::impl
