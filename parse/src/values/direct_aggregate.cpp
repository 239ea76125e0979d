/*
 * Collects the elements of one aggregate into a variant whose alternative is the aggregate's kind,
 * changing that alternative when integers have to become reals. Elements come in through append,
 * which refuses unsupported types, settles waiting empty lists and passes the rest to
 * append_promoted. A finished aggregate goes either into its parent by offer_to or into a row by
 * store_into, where references may be queued as pending instead of being written. Vectors can be
 * borrowed from a per-thread store of spares, and the destructor gives their room back, so the
 * spares must outlive the aggregates that use them.
 */
#include "values/direct_aggregate.h"

#include "base/thread_owned.h"

#include <array>
#include <iterator>
#include <type_traits>
#include <utility>

#include "kestrum/argument_type.h"
#include "kestrum/logger.h"
#include "kestrum/schema.h"

namespace kestrum::impl {

namespace {

// Left undefined for other types, so an element type without a readable name fails to compile
// instead of giving a poor message.
template <typename T>
struct type_name_of;

template <> struct type_name_of<long long> { static std::string get() { return "long long"; } };
template <> struct type_name_of<double> { static std::string get() { return "double"; } };
template <> struct type_name_of<std::string> { static std::string get() { return "std::string"; } };
template <> struct type_name_of<bit_string> {
    static std::string get() { return "boost::dynamic_bitset<unsigned long>"; }
};
template <> struct type_name_of<reference_element> {
    static std::string get() { return "std::variant<kestrum::instance_reference, express::base>"; }
};
template <> struct type_name_of<bool> { static std::string get() { return "bool"; } };
template <> struct type_name_of<boost::logic::tribool> {
    static std::string get() { return "boost::logic::tribool"; }
};
template <> struct type_name_of<kestrum::derived> { static std::string get() { return "kestrum::derived"; } };
template <> struct type_name_of<kestrum::enumeration_reference> {
    static std::string get() { return "kestrum::enumeration_reference"; }
};
// Builds nested names by recursion: a list of lists of reals gives
// "std::vector<std::vector<double>>".
template <typename T>
struct type_name_of<std::vector<T>> {
    static std::string get() { return "std::vector<" + type_name_of<T>::get() + ">"; }
};

// Element types that append only reports. No alternative of value_type is a vector of one of
// these, so append_promoted could not even be compiled for them; a type that becomes supported
// needs an alternative there, a place in the spares and its removal from this list.
template <typename T>
constexpr bool is_refused =
    std::is_same_v<T, kestrum::derived> || std::is_same_v<T, bool> || std::is_same_v<T, boost::logic::tribool> ||
    std::is_same_v<T, kestrum::enumeration_reference> || std::is_same_v<T, std::vector<std::string>> ||
    std::is_same_v<T, std::vector<bit_string>> || std::is_same_v<T, std::vector<std::vector<long long>>> ||
    std::is_same_v<T, std::vector<std::vector<double>>> || std::is_same_v<T, reference_aggregate_of_aggregates>;

// Element types that are themselves lists and may therefore follow empty lists of a still unknown
// kind.
template <typename T>
constexpr bool is_nested = std::is_same_v<T, std::vector<long long>> || std::is_same_v<T, std::vector<double>> ||
                           std::is_same_v<T, reference_aggregate>;

// Relies on the implicit conversion of each element, as from long long to double, where integers
// beyond 2^53 may be rounded.
template <typename To, typename From>
std::vector<To> converted(const std::vector<From>& values) {
    return std::vector<To>(values.begin(), values.end());
}

// The element type name of the aggregate's current kind.
std::string element_type_name(const direct_aggregate::value_type& value) {
    return std::visit(
        [](const auto& held) -> std::string {
            using H = std::remove_cvref_t<decltype(held)>;
            // Without a kind there is no element type to name. Mismatches are reported only after
            // the blank case has been handled, so this branch mainly keeps the visitor complete.
            if constexpr (std::is_same_v<H, kestrum::blank>) {
                return "";
            } else {
                return type_name_of<typename H::value_type>::get();
            }
        },
        value);
}

// Messages name types readably and alike on every platform, not as the platform's mangled names.
template <typename T>
std::string readable_type_name() {
    return type_name_of<T>::get();
}

// A vector of exactly the size of `values`, with their elements copied.
template <typename V>
V exact_vector(const V& values) {
    // The iterators give the distance beforehand, so the room is allocated once for that many
    // elements and the spare capacity of the source is not carried into the row.
    return V(values.begin(), values.end());
}

// The same for vectors whose elements may be moved.
template <typename V>
    requires(!std::is_lvalue_reference_v<V>)
V exact_vector(V&& values) {
    return V(std::make_move_iterator(values.begin()), std::make_move_iterator(values.end()));
}

} // namespace

aggregate_spares& aggregate_spares::of_this_thread() {
    static thread_owned<aggregate_spares> spares;
    return spares.get();
}

// The lookup is by type, so it compiles only for vector types that occur exactly once in the
// tuple.
template <typename V>
aggregate_spares::kept<V>& aggregate_spares::kept_of() {
    return std::get<kept<V>>(kept_);
}

// Takes the spare kept last. With a count of 3 it moves out vectors[2] and leaves the count at 2;
// the slot that was emptied is the next one keep fills.
template <typename V>
V aggregate_spares::take() {
    kept<V>& spare = kept_of<V>();
    return spare.count != 0 ? std::move(spare.vectors[--spare.count]) : V();
}

template <typename V>
void aggregate_spares::keep(V& vector) noexcept {
    // Counted in elements, not bytes: a vector with room for 65536 elements is still kept, one
    // with more is not.
    constexpr std::size_t capacity_limit = std::size_t{1} << 16;
    kept<V>& spare = kept_of<V>();
    // A vector without capacity has nothing worth keeping, which also covers the one left behind
    // when an aggregate is moved from. When the eight places are taken the vector stays as it is
    // and its owner frees it.
    if (vector.capacity() != 0 && vector.capacity() <= capacity_limit && spare.count < spare.vectors.size()) {
        // Clearing destroys the elements but leaves the capacity, so take hands out empty vectors.
        // For lists of lists the inner lists are freed and only the outer room survives.
        vector.clear();
        spare.vectors[spare.count++] = std::move(vector);
    }
}

direct_aggregate::~direct_aggregate() {
    if (spares_ == nullptr) {
        return;
    }
    std::visit(
        [this](auto& held) {
            // The blank alternative has no vector to give back.
            if constexpr (!std::is_same_v<std::remove_cvref_t<decltype(held)>, kestrum::blank>) {
                spares_->keep(held);
            }
        },
        value_);
}

template <typename V>
V direct_aggregate::new_vector_() {
    return spares_ != nullptr ? spares_->take<V>() : V();
}

// Each offer is counted first, even one that is then refused, so element_count() can exceed the
// number of elements held. After that the order matters: waiting empty lists must be settled or
// reported before append_promoted lets the element fix the kind.
template <typename T>
void direct_aggregate::append(const T& element) {
    ++element_count_;
    if constexpr (is_refused<T>) {
        logger_->message(logger::error, "UNS", 31,
                         "Aggregates of " + readable_type_name<T>() + " are not supported in the Kestrum parser",
                         express::base());
    } else {
        if constexpr (is_nested<T>) {
            // Empty lists met before the kind was known turn out to be lists of this element type.
            if (pending_empty_nested_ != 0 && std::holds_alternative<kestrum::blank>(value_)) {
                // Starts with one empty list for each that was waiting. For ((),(),(1,2)) two are
                // pending, so the result holds three lists, the last being (1,2).
                std::vector<T> lists(pending_empty_nested_);
                lists.push_back(element);
                value_ = std::move(lists);
                pending_empty_nested_ = 0;
                return;
            }
        }
        // Reached with a flat element after empty lists, as in ((),5). The empty lists are
        // reported and dropped, then 5 is appended and makes this an aggregate of integers.
        if (pending_empty_nested_ != 0) {
            report_pending_empty_(readable_type_name<T>());
        }
        append_promoted(element);
    }
}

// Tries the cases from the cheapest on: no kind yet, the same kind, then the promotion between
// integers and reals at the same depth. An element that fits none of them is logged and left out,
// and the value stays as it was. The static type tests keep branches for other element types from
// being compiled.
template <typename T>
void direct_aggregate::append_promoted(const T& element) {
    if (std::holds_alternative<kestrum::blank>(value_)) {
        value_.emplace<std::vector<T>>(new_vector_<std::vector<T>>()).push_back(element);
    } else if (auto* same = std::get_if<std::vector<T>>(&value_)) {
        same->push_back(element);
    } else if constexpr (std::is_same_v<T, double>) {
        // The first real turns the integers collected so far into reals: 1, 2 followed by 2.5
        // becomes 1.0, 2.0, 2.5. The kind does not go back to integers afterwards.
        if (auto* integers = std::get_if<std::vector<long long>>(&value_)) {
            std::vector<double> reals = new_vector_<std::vector<double>>();
            reals.assign(integers->begin(), integers->end());
            reals.push_back(element);
            // The integers are moved out before value_ is assigned, because the assignment
            // destroys the old alternative and with it the room that is to be kept.
            std::vector<long long> replaced = std::move(*integers);
            value_ = std::move(reals);
            if (spares_ != nullptr) {
                spares_->keep(replaced);
            }
        } else {
            report_mismatch_(readable_type_name<T>());
        }
    } else if constexpr (std::is_same_v<T, long long>) {
        // Once the aggregate holds reals, a later integer is converted and the kind stays.
        if (auto* reals = std::get_if<std::vector<double>>(&value_)) {
            reals->push_back(static_cast<double>(element));
        } else {
            report_mismatch_(readable_type_name<T>());
        }
    } else if constexpr (std::is_same_v<T, std::vector<double>>) {
        // The same promotion one level down: ((1,2),(3)) followed by (0.5) has its inner lists
        // rebuilt as reals before the new list is added.
        if (auto* integer_lists = std::get_if<std::vector<std::vector<long long>>>(&value_)) {
            std::vector<std::vector<double>> real_lists;
            real_lists.reserve(integer_lists->size() + 1);
            for (const std::vector<long long>& list : *integer_lists) {
                real_lists.push_back(converted<double>(list));
            }
            real_lists.push_back(element);
            value_ = std::move(real_lists);
        } else {
            report_mismatch_(readable_type_name<T>());
        }
    } else if constexpr (std::is_same_v<T, std::vector<long long>>) {
        // An integer list arriving among real lists is converted on its own; the lists already
        // there are not touched.
        if (auto* real_lists = std::get_if<std::vector<std::vector<double>>>(&value_)) {
            real_lists->push_back(converted<double>(element));
        } else {
            report_mismatch_(readable_type_name<T>());
        }
    } else {
        report_mismatch_(readable_type_name<T>());
    }
}

void direct_aggregate::append_empty_nested() {
    ++element_count_;
    // With no kind yet, the empty list is only counted. It becomes a real entry when a nested list
    // with a known element type arrives in append; if none does, the value stays blank.
    if (std::holds_alternative<kestrum::blank>(value_)) {
        ++pending_empty_nested_;
    } else if (auto* integer_lists = std::get_if<std::vector<std::vector<long long>>>(&value_)) {
        integer_lists->emplace_back();
    } else if (auto* real_lists = std::get_if<std::vector<std::vector<double>>>(&value_)) {
        real_lists->emplace_back();
    } else if (auto* reference_lists = std::get_if<reference_aggregate_of_aggregates>(&value_)) {
        reference_lists->emplace_back();
    } else {
        // The kind is a flat one, as in (1,()), so the empty list is logged and not placed.
        logger_->message(logger::error,
                         "Inconsistent aggregate valuation while attempting to append an empty nested aggregate",
                         express::base());
    }
}

void direct_aggregate::report_pending_empty_(const std::string& offered) {
    logger_->message(logger::error, "VAL", 14,
                     "Inconsistent aggregate valuation while attempting to append " + offered +
                         " after an empty nested aggregate",
                     express::base());
    // Resetting the count drops the waiting lists and keeps later elements from raising the same
    // message again.
    pending_empty_nested_ = 0;
}

void direct_aggregate::report_mismatch_(const std::string& offered) const {
    logger_->message(logger::error,
                     "Inconsistent aggregate valuation while attempting to append " + offered + " to an aggregate of " +
                         element_type_name(value_),
                     express::base());
}

// The elements are copied, as this aggregate is const. Because append_element decides, a list of
// strings or a list of lists is refused there with a logged error, and a blank aggregate does not
// even raise the parent's element count.
void direct_aggregate::offer_to(direct_aggregate& parent) const {
    std::visit(
        [&parent](const auto& held) {
            if constexpr (!std::is_same_v<std::remove_cvref_t<decltype(held)>, kestrum::blank>) {
                parent.append_element(held);
            }
        },
        value_);
}

void direct_aggregate::store_into(variant_array& row, std::size_t slot, std::optional<unsigned long> instance_id,
                                  std::vector<pending_reference>* pending, bool in_place,
                                  int attribute_override) const& {
    store_(value_, row, slot, instance_id, pending, in_place, attribute_override);
}

void direct_aggregate::store_into(variant_array& row, std::size_t slot, std::optional<unsigned long> instance_id,
                                  std::vector<pending_reference>* pending, bool in_place, int attribute_override) && {
    // Turning the variant into an rvalue makes the visitor see an rvalue vector, which selects the
    // moving form of exact_vector. The aggregate keeps its kind, but its elements are moved from
    // and should not be read afterwards.
    store_(std::move(value_), row, slot, instance_id, pending, in_place, attribute_override);
}

template <typename Value>
void direct_aggregate::store_(Value&& value, variant_array& row, std::size_t slot,
                              std::optional<unsigned long> instance_id, std::vector<pending_reference>* pending,
                              bool in_place, int attribute_override) {
    std::visit(
        [&](auto&& held) {
            using H = std::remove_cvref_t<decltype(held)>;
            if constexpr (std::is_same_v<H, kestrum::blank>) {
                // The slot keeps the NULL value it was made with.
            } else if constexpr (std::is_same_v<H, reference_aggregate> ||
                                 std::is_same_v<H, reference_aggregate_of_aggregates>) {
                // Unlike the plain values below, references are stored only when there is an
                // instance name, and may end up in the pending list instead of the row.
                set_direct_attribute(row, instance_id, pending, in_place, slot, attribute_override,
                                     exact_vector(std::forward<decltype(held)>(held)));
            } else {
                row.set(slot, exact_vector(std::forward<decltype(held)>(held)));
            }
        },
        std::forward<Value>(value));
}

void append_empty_direct_aggregate(const kestrum::aggregation_type* type, direct_aggregate& aggregate) {
    // Without a schema type the empty list is recorded by append_empty_nested, which on a blank
    // aggregate leaves the value blank and pending_empty_nested() above zero.
    if (!type) {
        aggregate.append_empty_nested();
        return;
    }
    using kind = kestrum::argument_type;
    // The kind is that of an aggregate whose elements have the schema's element type: integer
    // elements give an empty vector of long long. The aggregate then has a kind, so it stores an
    // empty vector, where a blank one would leave the slot alone.
    switch (make_aggregate(from_parameter_type(type->element_type()))) {
    case kind::aggregate_of_integer:
        aggregate.value_ = std::vector<long long>();
        break;
    case kind::aggregate_of_real:
        aggregate.value_ = std::vector<double>();
        break;
    case kind::aggregate_of_string:
        aggregate.value_ = std::vector<std::string>();
        break;
    case kind::aggregate_of_binary:
        aggregate.value_ = std::vector<bit_string>();
        break;
    case kind::aggregate_of_entity_instance:
        aggregate.value_ = reference_aggregate();
        break;
    case kind::aggregate_of_aggregate_of_integer:
        aggregate.value_ = std::vector<std::vector<long long>>();
        break;
    case kind::aggregate_of_aggregate_of_real:
        aggregate.value_ = std::vector<std::vector<double>>();
        break;
    case kind::aggregate_of_aggregate_of_entity_instance:
        aggregate.value_ = reference_aggregate_of_aggregates();
        break;
    // Element types with no matching alternative are treated as if the schema gave no type.
    default:
        aggregate.append_empty_nested();
        break;
    }
}

// The instance name decides first, then in_place, then the pending list; with neither of the last
// two the value is dropped. Writing in place uses `slot` and ignores attribute_override.
template <typename T>
void set_direct_attribute(variant_array& row, std::optional<unsigned long> instance_id,
                          std::vector<pending_reference>* pending, bool in_place, unsigned long slot,
                          int attribute_override, T value) {
    if (!instance_id) {
        return;
    }
    if (in_place) {
        if constexpr (std::is_same_v<T, reference_element>) {
            // A single reference is unwrapped, so the row receives the alternative it holds and
            // not the variant around it.
            std::visit([&row, slot](auto& element) { row.set(slot, std::move(element)); }, value);
        } else {
            row.set(slot, std::move(value));
        }
    } else if (pending) {
        // An override of -1 means none. With slot 2 and an override of 5 the pending entry carries
        // index 5. The entry has 32 bits for the instance name and 8 for the index, so values have
        // to fit these widths.
        const unsigned long index = attribute_override != -1 ? static_cast<unsigned long>(attribute_override) : slot;
        pending->emplace_back(mutable_attribute_value{static_cast<std::uint32_t>(*instance_id),
                                                      static_cast<std::uint8_t>(index)},
                              pending_reference_value(std::move(value)));
    }
}

// The template bodies are in this source file, so each element type used elsewhere must be
// instantiated here or linking fails. Refused types are listed too, since append is what reports
// them.
template void direct_aggregate::append(const long long&);
template void direct_aggregate::append(const double&);
template void direct_aggregate::append(const std::string&);
template void direct_aggregate::append(const bit_string&);
template void direct_aggregate::append(const reference_element&);
template void direct_aggregate::append(const std::vector<long long>&);
template void direct_aggregate::append(const std::vector<double>&);
template void direct_aggregate::append(const reference_aggregate&);
template void direct_aggregate::append(const kestrum::derived&);
template void direct_aggregate::append(const bool&);
template void direct_aggregate::append(const boost::logic::tribool&);
template void direct_aggregate::append(const kestrum::enumeration_reference&);
template void direct_aggregate::append(const std::vector<std::string>&);
template void direct_aggregate::append(const std::vector<bit_string>&);
template void direct_aggregate::append(const std::vector<std::vector<long long>>&);
template void direct_aggregate::append(const std::vector<std::vector<double>>&);
template void direct_aggregate::append(const reference_aggregate_of_aggregates&);

// Only these three reference types can be stored through this function from other source files.
template void set_direct_attribute(variant_array&, std::optional<unsigned long>, std::vector<pending_reference>*, bool,
                                   unsigned long, int, reference_element);
template void set_direct_attribute(variant_array&, std::optional<unsigned long>, std::vector<pending_reference>*, bool,
                                   unsigned long, int, reference_aggregate);
template void set_direct_attribute(variant_array&, std::optional<unsigned long>, std::vector<pending_reference>*, bool,
                                   unsigned long, int, reference_aggregate_of_aggregates);

} // namespace kestrum::impl
