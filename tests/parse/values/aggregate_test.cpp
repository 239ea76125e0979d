/*
 * Feeds elements to a direct_aggregate and compares both what it ends up holding and what it logs
 * with one expected string. A case is a list of closures run in order on a fresh aggregate;
 * describe() then flattens the variant index, the held elements and the log into text, so a single
 * comparison covers the settled kind, the surviving elements and the errors. The remaining tests
 * deal with an aggregate that got no element, whose kind comes from a schema type, and with
 * storing a finished aggregate in an attribute row or a pending list.
 */
#include "values/direct_aggregate.h"

#include "kestrum/logger.h"
#include "kestrum/schema.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

namespace kestrum::impl {
namespace {

// Recurses into nested vectors, so {{1,2},{3.5}} becomes ((1,2),(3.5)) and an empty vector at any
// depth becomes ().
template <typename T>
std::string held_text(const std::vector<T>& values) {
    std::ostringstream text;
    text << "(";
    for (std::size_t i = 0; i < values.size(); ++i) {
        text << (i ? "," : "");
        // A reference element is a variant, and std::get throws if it holds an instance handle, so
        // this helper can print only references that are still names.
        if constexpr (std::is_same_v<T, reference_element>) {
            text << "#" << std::get<instance_reference>(values[i]).name;
        } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string> ||
                             std::is_same_v<T, bit_string>) {
            // Default stream formatting drops a zero fraction: the real 1.0 prints as 1, just like
            // an integer. The kind number in front of the text is what tells the two apart.
            text << values[i];
        } else {
            text << held_text(values[i]);
        }
    }
    text << ")";
    return text.str();
}

// The kind number and the elements held, then the log without times.
std::string describe(const direct_aggregate& aggregate, const logger& log) {
    std::string text = std::to_string(aggregate.value().index());
    std::visit(
        [&text](const auto& held) {
            // A blank value has no elements to walk, so an aggregate that accepted nothing prints
            // as a bare 0 without a trailing space.
            if constexpr (!std::is_same_v<std::remove_cvref_t<decltype(held)>, kestrum::blank>) {
                text += ' ';
                text += held_text(held);
            }
        },
        aggregate.value());
    // Log times differ from run to run and would defeat an exact comparison. The pattern is static
    // so that it is compiled once for the whole table.
    static const std::regex time(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] )");
    return text + "\n" + std::regex_replace(log.get_log(), time, "");
}

using step = std::function<void(direct_aggregate&)>;

// The value is captured by copy because the step runs long after the temporary in the table is
// gone. T decides which element type append sees: 1LL offers a long long, while a plain 1 would
// offer an int.
template <typename T>
step offer(T value) {
    return [value](direct_aggregate& a) { a.append(value); };
}
const step empty_nested = [](direct_aggregate& a) { a.append_empty_nested(); };
step reference(std::uint32_t name) { return offer(reference_element(instance_reference{name, 0})); }

struct aggregate_case {
    const char* what;
    std::vector<step> steps;
    // Compared in full with describe(), so a case that expects no errors must end right after the
    // newline, and an unexpected log line fails it.
    std::string expected;
};

// The first supported element settles the kind, and a later element that does not fit is logged
// and dropped while the earlier ones stay. Integers and reals are the exception: 1, 2.5, 3 starts
// as kind 1, turns into kind 2 at 2.5, and takes the 3 as a real. An unsupported type leaves the
// kind open, which is why a string after refused nested strings still gives kind 3.
TEST(direct_aggregate, settles_its_kind_from_the_elements_offered) {
    using ints = std::vector<long long>;
    using reals = std::vector<double>;
    const std::string mismatch = "[error] Inconsistent aggregate valuation while attempting to append ";
    const aggregate_case cases[] = {
        {"integers become reals", {offer(1LL), offer(2.5), offer(3LL)}, "2 (1,2.5,3)\n"},
        {"a real then an integer", {offer(2.5), offer(1LL)}, "2 (2.5,1)\n"},
        {"integers alone", {offer(1LL), offer(2LL)}, "1 (1,2)\n"},
        {"lists of integers become lists of reals", {offer(ints{1, 2}), offer(reals{3.5})}, "7 ((1,2),(3.5))\n"},
        {"a list of integers after lists of reals", {offer(reals{1.5}), offer(ints{2})}, "7 ((1.5),(2))\n"},
        {"lists of integers alone", {offer(ints{1}), offer(ints{2})}, "6 ((1),(2))\n"},
        {"references", {reference(1), reference(2)}, "5 (#1,#2)\n"},
        {"an integer then a string", {offer(1LL), offer(std::string("a"))},
         "1 (1)\n" + mismatch + "std::string to an aggregate of long long\n"},
        {"a string then an integer", {offer(std::string("a")), offer(1LL)},
         "3 (a)\n" + mismatch + "long long to an aggregate of std::string\n"},
        {"a nested list then an integer", {offer(ints{1}), offer(2LL)},
         "6 ((1))\n" + mismatch + "long long to an aggregate of std::vector<long long>\n"},
        {"an integer then a nested list", {offer(1LL), offer(ints{2})},
         "1 (1)\n" + mismatch + "std::vector<long long> to an aggregate of long long\n"},
        {"a reference then a real", {reference(1), offer(1.5)},
         "5 (#1)\n" + mismatch +
             "double to an aggregate of std::variant<kestrum::instance_reference, express::base>\n"},
        {"booleans are refused", {offer(true), offer(false)},
         "0\n[error] [UNS031] Aggregates of bool are not supported in the Kestrum parser\n"
         "[error] [UNS031] Aggregates of bool are not supported in the Kestrum parser\n"},
        {"an integer then a logical", {offer(1LL), offer(boost::logic::tribool(boost::logic::indeterminate))},
         "1 (1)\n[error] [UNS031] Aggregates of boost::logic::tribool are not supported in the Kestrum parser\n"},
        {"nested strings then a string", {offer(std::vector<std::string>{"a"}), offer(std::string("b"))},
         "3 (b)\n[error] [UNS031] Aggregates of std::vector<std::string> are not supported in the Kestrum parser\n"},
        {"three deep", {offer(std::vector<ints>{{1}})},
         "0\n[error] [UNS031] Aggregates of std::vector<std::vector<long long>> are not supported in the Kestrum "
         "parser\n"},
        {"an empty nested list then a scalar", {empty_nested, offer(5LL)},
         "1 (5)\n[error] [VAL014] Inconsistent aggregate valuation while attempting to append long long after an "
         "empty nested aggregate\n"},
        {"empty nested lists then a list", {empty_nested, empty_nested, offer(reals{1.0})}, "7 ((),(),(1))\n"},
        {"an empty nested list in integers", {offer(1LL), empty_nested},
         "1 (1)\n[error] Inconsistent aggregate valuation while attempting to append an empty nested aggregate\n"},
        {"an empty nested list in lists of reals", {offer(reals{1.0}), empty_nested}, "7 ((1),())\n"},
        {"a nested list of references", {offer(reference_aggregate{instance_reference{4, 0}})}, "8 ((#4))\n"},
    };
    for (const aggregate_case& c : cases) {
        logger log;
        // With both streams null the messages must still reach get_log(), because the expected
        // strings contain them.
        log.set_output(static_cast<std::ostream*>(nullptr), static_cast<std::ostream*>(nullptr));
        direct_aggregate aggregate(log);
        for (const step& s : c.steps) {
            s(aggregate);
        }
        EXPECT_EQ(describe(aggregate, log), c.expected) << c.what;
        // The count covers every element offered, refused ones included: the two booleans leave
        // the aggregate blank but still count as 2.
        EXPECT_EQ(aggregate.element_count(), c.steps.size()) << c.what;
    }
}

// With no element to look at, the declared type decides: a list of reals gives an empty kind 2 and
// a list of lists of integers an empty kind 6. A list of booleans or a null type leaves the value
// blank, and no error is logged, unlike when a boolean is actually offered.
TEST(direct_aggregate, empty_aggregates_take_their_kind_from_the_schema) {
    auto list_of = [](const parameter_type* element) {
        return std::make_unique<aggregation_type>(aggregation_kind::list, 0, -1, element);
    };
    const auto reals = list_of(new simple_type(simple_kind::real));
    const auto lists_of_integers = list_of(new aggregation_type(aggregation_kind::list, 0, -1,
                                                                new simple_type(simple_kind::integer)));
    const auto booleans = list_of(new simple_type(simple_kind::boolean));
    const struct {
        const aggregation_type* type;
        std::string expected;
    } cases[] = {
        {reals.get(), "2 ()\n"}, {lists_of_integers.get(), "6 ()\n"}, {booleans.get(), "0\n"}, {nullptr, "0\n"}};
    for (const auto& c : cases) {
        logger log;
        log.set_output(static_cast<std::ostream*>(nullptr), static_cast<std::ostream*>(nullptr));
        direct_aggregate aggregate(log);
        append_empty_direct_aggregate(c.type, aggregate);
        EXPECT_EQ(describe(aggregate, log), c.expected);
    }
}

// The id and the in-place flag together choose the destination. With id 7 and in_place the slot
// takes tag 21 and nothing is pending; with id 7 alone the slot stays blank and one entry is
// queued; without an id neither happens.
TEST(direct_aggregate, references_go_into_the_slot_or_the_pending_list) {
    logger log;
    direct_aggregate aggregate(log);
    aggregate.append(reference_element(instance_reference{1, 3}));
    aggregate.append(reference_element(instance_reference{2, 6}));
    const struct {
        std::optional<unsigned long> id;
        bool in_place;
        unsigned tag;
        std::size_t pending;
    } cases[] = {{7, true, 21, 0}, {7, false, 0, 1}, {std::nullopt, true, 0, 0}, {std::nullopt, false, 0, 0}};
    for (const auto& c : cases) {
        variant_array row(4);
        std::vector<pending_reference> pending;
        // Slot 2 and attribute index 3 differ on purpose of the check: were they equal, a pending
        // entry that reported the slot would go unnoticed.
        aggregate.store_into(row, 2, c.id, &pending, c.in_place, 3);
        EXPECT_EQ(row.index(2), c.tag);
        ASSERT_EQ(pending.size(), c.pending);
        if (c.pending) {
            EXPECT_EQ(pending[0].first.instance_name, 7u);
            EXPECT_EQ(pending[0].first.attribute_index, 3) << "the override is reported, not the slot";
            // Both references travel in a single pending entry, not in one entry per element.
            EXPECT_EQ(std::get<1>(pending[0].second).size(), 2u);
        }
    }
}

} // namespace
} // namespace kestrum::impl
