/*
 * Checks the schema classes on a small hand-built schema, without plug-ins or generated code. The
 * fixture first creates the declarations, then links them through attributes, subtypes, inverse
 * attributes and SELECT members, and finally hands them to a schema_definition. The tests read
 * that graph back: casts, the two forms of is(), attribute order and indexes, enumeration lookups
 * and lookup by name. Expected positions and error texts depend on the fixture's indexes and
 * names, so a change there affects many tests.
 */
#include "kestrum/exception.h"
#include "kestrum/schema.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace kestrum;

namespace {

// A small schema built in code, numbered in byte order of the upper-case names:
//   A(x, y); B : A (z); C : B (w) with B's y redeclared as derived in C;
//   S = SELECT (A, T); T = A; R = REAL; R2 = R; U = SELECT (T); E = ENUMERATION (NOTDEFINED, USERDEFINED, ELEMENT);
//   A has the inverse attribute used_by (C FOR w), C has own_inv (B FOR z).
struct declaration_fixture : ::testing::Test {
    // Members are initialized in declaration order, so a supertype or referenced type must stay
    // above whatever takes its pointer: a before b and t, b before c, r before r2.
    entity* a = new entity("A", 0, true, nullptr);
    // Written in lower case so that name() and upper_name() give different results.
    entity* b = new entity("b", 1, false, a);
    entity* c = new entity("C", 2, false, b);
    enumeration_type* e = new enumeration_type("E", 3, {"NOTDEFINED", "USERDEFINED", "ELEMENT"});
    type_declaration* r = new type_declaration("R", 4, new simple_type(simple_kind::real));
    type_declaration* r2 = new type_declaration("R2", 5, new named_type(r));
    // SELECTs start without members, which are set in the constructor body once all the candidates
    // exist.
    select_type* s = new select_type("S", 6);
    type_declaration* t = new type_declaration("T", 7, new named_type(a));
    select_type* u = new select_type("U", 8);
    std::unique_ptr<schema_definition> schema;

    declaration_fixture() {
        a->set_attributes({new attribute("x", new simple_type(simple_kind::integer), false),
                           new attribute("y", new named_type(r), true)},
                          {false, false});
        // The flags cover the full attribute list, inherited ones first: two for A, three for B,
        // four for C. In C's list the true at index 1 is therefore y.
        b->set_attributes({new attribute("z", new named_type(a), false)}, {false, false, false});
        c->set_attributes({new attribute("w", new aggregation_type(aggregation_kind::list, 1, -1, new named_type(a)),
                                         false)},
                          {false, true, false, false});
        a->set_subtypes({b});
        b->set_subtypes({c});
        // The inverse attributes point at attributes of C and B, so those must have been set
        // before.
        a->set_inverse_attributes({new inverse_attribute("used_by", c, c->own_attributes()[0])});
        c->set_inverse_attributes({new inverse_attribute("own_inv", b, b->own_attributes()[0])});
        s->set_members({a, t});
        u->set_members({t});
        // Given out of order on purpose: the schema sorts by index.
        schema = std::make_unique<schema_definition>("declaration_test",
                                                     std::vector<const declaration*>{u, t, s, r2, r, e, c, b, a});
    }
};

TEST_F(declaration_fixture, schema_sorts_by_index_and_groups_by_kind) {
    ASSERT_EQ(schema->declarations().size(), 9u);
    for (std::size_t i = 0; i < schema->declarations().size(); ++i) {
        // Indexes run from 0 without gaps, so after sorting each declaration stands at the
        // position equal to its index, although the fixture passed them in reverse.
        EXPECT_EQ(schema->declarations()[i]->schema_index(), static_cast<int>(i));
        EXPECT_EQ(schema->declarations()[i]->owner_schema(), schema.get());
    }
    // Each group keeps the index order of the whole list.
    EXPECT_EQ(schema->entities(), (std::vector<const entity*>{a, b, c}));
    EXPECT_EQ(schema->type_declarations(), (std::vector<const type_declaration*>{r, r2, t}));
    EXPECT_EQ(schema->select_types(), (std::vector<const select_type*>{s, u}));
    EXPECT_EQ(schema->enumeration_types(), (std::vector<const enumeration_type*>{e}));
    EXPECT_EQ(b->name(), "b");
    EXPECT_EQ(b->upper_name(), "B");
}

TEST_F(declaration_fixture, each_class_answers_only_its_own_cast) {
    EXPECT_EQ(a->as_entity(), a);
    EXPECT_EQ(a->as_type_declaration(), nullptr);
    EXPECT_EQ(r->as_type_declaration(), r);
    EXPECT_EQ(r->as_entity(), nullptr);
    EXPECT_EQ(s->as_select_type(), s);
    EXPECT_EQ(s->as_enumeration_type(), nullptr);
    EXPECT_EQ(e->as_enumeration_type(), e);
    EXPECT_EQ(e->as_select_type(), nullptr);

    const parameter_type* list = c->own_attributes()[0]->type();
    ASSERT_NE(list->as_aggregation_type(), nullptr);
    EXPECT_EQ(list->as_named_type(), nullptr);
    EXPECT_EQ(list->as_aggregation_type()->kind(), aggregation_kind::list);
    EXPECT_EQ(list->as_aggregation_type()->lower_bound(), 1);
    EXPECT_EQ(list->as_aggregation_type()->upper_bound(), -1);
    EXPECT_EQ(list->as_aggregation_type()->element_type()->as_named_type()->referenced_declaration(), a);
    // A list of A is not itself an A: is() does not look through an aggregate at its elements.
    EXPECT_FALSE(list->is("A"));
    // The type beneath R is plain REAL, which does not lead back to the declaration built on it.
    EXPECT_FALSE(r->underlying_type()->is(*r));
    EXPECT_EQ(r->underlying_type()->as_simple_type()->kind(), simple_kind::real);
}

TEST_F(declaration_fixture, is_by_name_follows_supertypes_and_named_definitions_in_any_case) {
    struct row {
        const declaration* self;
        const char* name;
        bool expected;
    };
    // By name, is() climbs supertypes and the named types behind a definition: T answers to A
    // because T = A. It does not search SELECTs, so A is not "S" although it is a member, and
    // "REAL" is no declaration's name. "Bb" guards against matching on a prefix.
    const row rows[] = {
        {b, "A", true},   {b, "a", true},   {c, "a", true},  {b, "B", true},  {c, "b", true},
        {a, "B", false},  {a, "C", false},  {t, "A", true},  {t, "t", true},  {r2, "R", true},
        {r, "R", true},   {r, "REAL", false}, {a, "S", false}, {t, "S", false}, {b, "", false},
        {e, "e", true},   {b, "Bb", false},
    };
    for (const row& x : rows) {
        EXPECT_EQ(x.self->is(std::string(x.name)), x.expected) << x.self->name() << " is " << x.name;
    }
    EXPECT_TRUE(t->underlying_type()->is("a"));
}

TEST_F(declaration_fixture, is_by_object_tests_select_membership_from_the_candidates_side) {
    struct row {
        const declaration* self;
        const declaration* other;
        bool expected;
    };
    // By object, SELECT membership counts too. B and C belong to S through their supertype A. U
    // holds T but not A, so T is a U while A is not, even though T is defined as A. A SELECT is
    // itself, yet U is no S despite their common member T.
    const row rows[] = {
        {b, a, true},  {c, a, true},  {a, b, false}, {a, a, true},  {a, s, true},  {b, s, true},  {c, s, true},
        {t, s, true},  {t, u, true},  {a, u, false}, {c, u, false}, {t, a, true},  {r2, r, true}, {r, r2, false},
        {e, s, false}, {s, s, true},  {u, s, false},
    };
    for (const row& x : rows) {
        EXPECT_EQ(x.self->is(*x.other), x.expected) << x.self->name() << " is " << x.other->name();
    }
    // The named type passes the question on to A, which is a member of S.
    EXPECT_TRUE(t->underlying_type()->is(*s));
}

TEST_F(declaration_fixture, attribute_lists_put_inherited_attributes_first) {
    // Two attributes from A and one each from B and C: x, y, z, w at indexes 0 to 3.
    EXPECT_EQ(c->attribute_count(), 4u);
    const auto& all = c->all_attributes();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0], a->own_attributes()[0]);
    EXPECT_EQ(all[2], b->own_attributes()[0]);
    EXPECT_EQ(all[3], c->own_attributes()[0]);
    // Repeated calls must return the same list object, so a reference to it can be kept between
    // calls.
    EXPECT_EQ(&c->all_attributes(), &all);
    EXPECT_EQ(c->derived_flags(), (std::vector<bool>{false, true, false, false}));
    EXPECT_TRUE(a->own_attributes()[1]->optional());
    EXPECT_FALSE(a->own_attributes()[0]->optional());

    struct row {
        const char* name;
        std::ptrdiff_t expected;
    };
    // Unlike declaration names, attribute names are case-sensitive: "y" is at index 1 while "Y"
    // gives -1, as does the unknown "v".
    for (const row& x : {row{"x", 0}, row{"y", 1}, row{"z", 2}, row{"w", 3}, row{"Y", -1}, row{"v", -1}}) {
        EXPECT_EQ(c->attribute_index(x.name), x.expected) << x.name;
        if (x.expected >= 0) {
            EXPECT_EQ(c->attribute_by_index(x.expected), all[x.expected]);
        }
    }
    // The search runs up the supertypes, never down: w is declared in C and stays invisible from
    // B.
    EXPECT_EQ(b->attribute_index("w"), -1);
}

TEST_F(declaration_fixture, attribute_by_index_beyond_the_list_throws) {
    // Index 2 is the first position after the two attributes inherited from A, and with three in
    // all also B's last valid one.
    EXPECT_EQ(b->attribute_by_index(2)->name(), "z");
    EXPECT_EQ(a->attribute_by_index(a->attribute_count() - 1)->name(), "y");
    for (const entity* x : {static_cast<const entity*>(a), static_cast<const entity*>(b), static_cast<const entity*>(c)}) {
        try {
            // The count itself is the first invalid index, so this checks the exact boundary for a
            // root, a middle and a leaf entity.
            x->attribute_by_index(x->attribute_count());
            ADD_FAILURE() << x->name();
        } catch (const kestrum::exception& error) {
            EXPECT_STREQ(error.what(), "Attribute index out of bounds");
        }
    }
}

TEST_F(declaration_fixture, entity_without_own_attributes_reaches_its_supertypes_last_one) {
    entity* d = new entity("D", 0, false, c);
    // D adds nothing of its own but still needs one flag for each of the four inherited
    // attributes.
    d->set_attributes({}, {false, true, false, false});
    // D's supertype belongs to the fixture's schema. This local schema is destroyed before the
    // fixture, so C is still there for as long as D refers to it.
    schema_definition other("declaration_test_2", {d});
    EXPECT_EQ(d->attribute_by_index(3), c->own_attributes()[0]);
    EXPECT_EQ(d->all_attributes(), c->all_attributes());
}

TEST_F(declaration_fixture, inverse_attributes_of_supertypes_come_first) {
    const auto inverses = c->all_inverse_attributes();
    ASSERT_EQ(inverses.size(), 2u);
    EXPECT_EQ(inverses[0]->name(), "used_by");
    EXPECT_EQ(inverses[0]->entity_reference(), c);
    EXPECT_EQ(inverses[0]->attribute_reference(), c->own_attributes()[0]);
    EXPECT_EQ(inverses[1]->name(), "own_inv");
    // B inherits used_by from A, as the same object, and does not see the own_inv of its subtype.
    EXPECT_TRUE(b->all_inverse_attributes().size() == 1 && b->all_inverse_attributes()[0] == inverses[0]);
    EXPECT_EQ(a->subtypes(), (std::vector<const entity*>{b}));
    EXPECT_EQ(c->supertype(), b);
    EXPECT_TRUE(a->creation_flag());
}

TEST_F(declaration_fixture, enumeration_lookups_are_exact) {
    // Offsets count from 0, so the three items end at 2 and index 3 is the first to fail below.
    EXPECT_STREQ(e->lookup_enum_value(2), "ELEMENT");
    EXPECT_EQ(e->lookup_enum_offset("USERDEFINED"), 1u);
    struct row {
        std::function<void()> call;
        const char* message;
    };
    const row rows[] = {
        {[&] { e->lookup_enum_value(3); }, "Unable to find keyword in schema for index 3"},
        {[&] { e->lookup_enum_offset("element"); }, "Unable to find keyword in schema: element"},
        {[&] { e->lookup_enum_offset(""); }, "Unable to find keyword in schema: "},
    };
    for (const row& x : rows) {
        try {
            x.call();
            ADD_FAILURE() << x.message;
        } catch (const kestrum::exception& error) {
            EXPECT_STREQ(error.what(), x.message);
        }
    }
}

TEST_F(declaration_fixture, declaration_by_name_ignores_case_and_names_the_caller_spelling) {
    EXPECT_EQ(schema->declaration_by_name("r2"), r2);
    EXPECT_EQ(schema->declaration_by_name("B"), b);
    EXPECT_EQ(schema->declaration_by_name("u"), u);
    EXPECT_EQ(schema->declaration_by_name("A"), a);
    // In the sorted names these fall at different places: "" and "0" before A, "AA" between A and
    // B, "Q" between E and R, "r3" between R2 and S. A search that settles for the nearest entry
    // would return a wrong declaration for them.
    for (const char* name : {"Q", "r3", "", "AA", "0"}) {
        try {
            schema->declaration_by_name(name);
            ADD_FAILURE() << name;
        } catch (const kestrum::exception& error) {
            // The message keeps the caller's spelling, so a lookup of r3 reports r3 and not R3.
            EXPECT_EQ(error.what(), "Entity with name '" + std::string(name) + "' not found in schema 'declaration_test'");
        }
    }
}

TEST_F(declaration_fixture, upper_case_names_are_ascii_only) {
    // Bytes outside ASCII are left as they are: names are mapped without the process locale.
    entity* x = new entity("ifc\xc3\xa9i", 0, false, nullptr);
    schema_definition other("ascii_test", {x});
    EXPECT_EQ(x->upper_name(), "IFC\xc3\xa9I");
    EXPECT_EQ(other.declaration_by_name("IFC\xc3\xa9i"), x);
    EXPECT_TRUE(x->is("Ifc\xc3\xa9I"));
    // The differing byte lies outside ASCII and is compared as it stands, so the names differ
    // although their ASCII letters agree.
    EXPECT_FALSE(x->is("IFC\xc3\x89I"));
}

} // namespace
