/*
 * Pins down three mappings: from an argument kind to its display name, from an element kind to the
 * kind of an aggregate of it, and from a schema parameter type to the kind of its values. The
 * first two work on the enumeration alone. The third builds small schema types by hand and checks
 * that names are followed down to the type beneath them, and that types without a value kind give
 * none or an exception.
 */
#include "kestrum/argument_type.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "kestrum/exception.h"
#include "kestrum/schema.h"

namespace {

using kestrum::argument_type;

TEST(argument_type, display_names) {
    EXPECT_STREQ(kestrum::argument_type_to_string(argument_type::null), "NULL");
    EXPECT_STREQ(kestrum::argument_type_to_string(argument_type::real), "DOUBLE");
    EXPECT_STREQ(kestrum::argument_type_to_string(argument_type::entity_instance), "ENTITY INSTANCE");
    EXPECT_STREQ(kestrum::argument_type_to_string(argument_type::aggregate_of_aggregate_of_entity_instance),
                 "AGGREGATE OF AGGREGATE OF ENTITY INSTANCE");
    EXPECT_STREQ(kestrum::argument_type_to_string(argument_type::unknown), "UNKNOWN");
    // The value unknown has a display name but none has not, so code that prints a kind must rule
    // out none first.
    EXPECT_THROW(kestrum::argument_type_to_string(argument_type::none), kestrum::exception);
}

TEST(argument_type, aggregates_exist_only_for_some_element_kinds) {
    // Walks the raw numbers, so inserting or reordering enumerators breaks this test even where
    // the names still match.
    for (int element = 0; element <= 23; ++element) {
        const auto kind = static_cast<argument_type>(element);
        // The answer 23 means that no aggregate of that element exists. Nesting stops at two
        // levels: 5 gives 12, 12 gives 18, and 18 is not listed, so it gives 23.
        int expected = 23;
        switch (element) {
        case 2: expected = 11; break;
        case 5: expected = 12; break;
        case 6: expected = 13; break;
        case 7: expected = 14; break;
        case 9: expected = 15; break;
        case 10: expected = 16; break;
        case 11: expected = 17; break;
        case 12: expected = 18; break;
        case 15: expected = 19; break;
        }
        EXPECT_EQ(static_cast<int>(kestrum::make_aggregate(kind)), expected) << element;
    }
}

TEST(argument_type, schema_types_give_their_value_kind) {
    using namespace kestrum;
    // Defined types, a select and an enumeration that the parameter types below refer to.
    auto real_type = std::make_unique<type_declaration>("R", 0, new simple_type(simple_kind::real));
    // L is defined through R, and W through L. The named types get raw pointers to declarations
    // owned by these locals, so the declarations must outlive the table of rows built from them.
    auto length = std::make_unique<type_declaration>("L", 1, new named_type(real_type.get()));
    auto wrapper = std::make_unique<type_declaration>("W", 2, new named_type(length.get()));
    auto select = std::make_unique<select_type>("S", 3);
    auto enumeration = std::make_unique<enumeration_type>("E", 4, std::vector<std::string>{"A"});
    auto ent = std::make_unique<entity>("X", 5, false, nullptr);

    struct row {
        std::unique_ptr<parameter_type> type;
        argument_type expected;
    };
    auto list = [](const parameter_type* element) {
        return std::make_unique<aggregation_type>(aggregation_kind::list, 0, -1, element);
    };
    // The first row has to pass through W, L and R before it reaches a real. A select inside a
    // list counts as an entity instance, and number is folded into real. Lists of enumerations or
    // booleans, and lists nested three deep, have no kind and give none.
    row rows[] = {
        {std::make_unique<named_type>(wrapper.get()), argument_type::real},
        {list(new named_type(select.get())), argument_type::aggregate_of_entity_instance},
        {std::make_unique<simple_type>(simple_kind::number), argument_type::real},
        {std::make_unique<simple_type>(simple_kind::binary), argument_type::binary},
        {std::make_unique<simple_type>(simple_kind::boolean), argument_type::boolean},
        {std::make_unique<simple_type>(simple_kind::logical), argument_type::logical},
        {std::make_unique<simple_type>(simple_kind::integer), argument_type::integer},
        {std::make_unique<simple_type>(simple_kind::string), argument_type::string},
        {std::make_unique<named_type>(enumeration.get()), argument_type::enumeration},
        {std::make_unique<named_type>(ent.get()), argument_type::entity_instance},
        {list(new aggregation_type(aggregation_kind::set, 1, 3, new named_type(ent.get()))),
         argument_type::aggregate_of_aggregate_of_entity_instance},
        {list(new aggregation_type(aggregation_kind::list, 0, -1,
                                   new aggregation_type(aggregation_kind::list, 0, -1, new simple_type(simple_kind::real)))),
         argument_type::none},
        {list(new named_type(enumeration.get())), argument_type::none},
        {list(new simple_type(simple_kind::boolean)), argument_type::none},
        {std::make_unique<simple_type>(static_cast<simple_kind>(8)), argument_type::none},
    };
    for (const row& r : rows) {
        EXPECT_EQ(from_parameter_type(r.type.get()), r.expected);
    }
    // The number 7 throws, while 8 in the table above quietly gives none, so callers have to be
    // ready for both outcomes.
    const simple_type broken(static_cast<simple_kind>(7));
    try {
        from_parameter_type(&broken);
        ADD_FAILURE();
    } catch (const exception& e) {
        EXPECT_STREQ(e.what(), "Invalid simple type encountered");
    }
}

} // namespace
