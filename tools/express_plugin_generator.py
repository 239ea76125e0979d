#!/usr/bin/env python3
"""Turns the structural part of an EXPRESS schema into the C++ source of a Kestrum schema plug-in.

Reads SCHEMA, TYPE (simple, aggregate, named, SELECT, ENUMERATION) and ENTITY (ABSTRACT, SUBTYPE OF,
explicit attributes, DERIVE redeclarations of inherited attributes, INVERSE); WHERE and UNIQUE rules,
FUNCTION, RULE, PROCEDURE and CONSTANT bodies are skipped. The source holds the schema as compact
tables that one small loop walks, so even a full IFC schema compiles quickly.

Usage: express_plugin_generator.py SCHEMA.exp -o PLUGIN.cpp

Malformed input stops the generator with the line number and what it expected; the output file is
only written once the whole schema has been read and checked.
"""

import argparse
import os
import re
import sys
import tempfile

SIMPLE_KINDS = {"BINARY": 0, "BOOLEAN": 1, "INTEGER": 2, "LOGICAL": 3, "NUMBER": 4, "REAL": 5, "STRING": 6}
AGGREGATION_KINDS = {"ARRAY": 0, "BAG": 1, "LIST": 2, "SET": 3}
SKIPPED_BLOCKS = {"FUNCTION": "END_FUNCTION", "RULE": "END_RULE", "PROCEDURE": "END_PROCEDURE",
                  "CONSTANT": "END_CONSTANT"}
ENTITY_SECTIONS = ("DERIVE", "INVERSE", "UNIQUE", "WHERE", "END_ENTITY")


class ExpressError(Exception):
    def __init__(self, line, message):
        super().__init__(message)
        self.line = line
        self.message = message


class Token:
    __slots__ = ("kind", "text", "line")

    def __init__(self, kind, text, line):
        self.kind = kind  # "word", "number", "string", "symbol" or "end"
        self.text = text
        self.line = line

    @property
    def upper(self):
        return self.text.upper()

    def describe(self):
        return "end of input" if self.kind == "end" else "'" + self.text + "'"


TOKEN_PATTERN = re.compile(r"""
    (?P<space>[ \t\r\f\v]+) | (?P<newline>\n)
  | (?P<remark>\(\*) | (?P<tail>--[^\n]*)
  | (?P<word>[A-Za-z][A-Za-z0-9_]*)
  | (?P<number>[0-9]+(?:\.[0-9]*)?(?:[eE][+-]?[0-9]+)?)
  | (?P<string>'(?:[^']|'')*'|"[0-9A-Fa-f]*")
  | (?P<symbol>:=|<=|>=|<>|<\*|\|\||[;:,()\[\]=?*\\.{}<>+\-/|])
""", re.VERBOSE)


def tokenize(text):
    tokens = []
    line = 1
    pos = 0
    while pos < len(text):
        match = TOKEN_PATTERN.match(text, pos)
        if not match:
            raise ExpressError(line, "unexpected character '%s'" % text[pos])
        kind = match.lastgroup
        if kind == "remark":
            # Remarks may nest.
            depth, start, pos = 1, line, match.end()
            while depth:
                if pos >= len(text):
                    raise ExpressError(start, "expected '*)' to close the remark")
                if text.startswith("(*", pos):
                    depth, pos = depth + 1, pos + 2
                elif text.startswith("*)", pos):
                    depth, pos = depth - 1, pos + 2
                else:
                    line += text[pos] == "\n"
                    pos += 1
            continue
        if kind == "newline":
            line += 1
        elif kind not in ("space", "tail"):
            tokens.append(Token(kind, match.group(), line))
        line += match.group().count("\n") if kind == "string" else 0
        pos = match.end()
    tokens.append(Token("end", "", line))
    return tokens


class Entity:
    def __init__(self, name, line):
        self.name = name
        self.line = line
        self.abstract = False
        self.supertype = None
        self.attributes = []      # (name, type, optional, line)
        self.redeclared = []      # (entity name, attribute name, line) made derived here
        self.inverses = []        # (name, entity name, attribute name, line)


class Schema:
    def __init__(self, name):
        self.name = name
        self.declarations = {}    # upper name -> (kind, object)


class Parser:
    def __init__(self, tokens):
        self.tokens = tokens
        self.at = 0

    @property
    def token(self):
        return self.tokens[self.at]

    def fail(self, expected):
        raise ExpressError(self.token.line, "expected %s, found %s" % (expected, self.token.describe()))

    def next(self):
        token = self.token
        if token.kind != "end":
            self.at += 1
        return token

    def at_word(self, *words):
        return self.token.kind == "word" and self.token.upper in words

    def accept(self, text):
        if (self.token.kind == "word" and self.token.upper == text) or (
                self.token.kind == "symbol" and self.token.text == text):
            return self.next()
        return None

    def expect(self, text, what=None):
        token = self.accept(text)
        if token is None:
            self.fail(what or "'%s'" % text)
        return token

    def identifier(self, what):
        if self.token.kind != "word":
            self.fail(what)
        return self.next()

    def integer(self, what):
        if self.token.kind != "number" or not self.token.text.isdigit():
            self.fail(what)
        return int(self.next().text)

    def parse(self):
        self.expect("SCHEMA")
        schema = Schema(self.identifier("a schema name").text)
        if self.token.kind == "string":
            self.next()
        self.expect(";")
        while not self.at_word("END_SCHEMA"):
            if self.accept("TYPE"):
                self.type_declaration(schema)
            elif self.accept("ENTITY"):
                self.entity(schema)
            elif self.at_word(*SKIPPED_BLOCKS):
                self.skip_block()
            else:
                self.fail("TYPE, ENTITY, FUNCTION, RULE, PROCEDURE, CONSTANT or END_SCHEMA")
        self.next()
        self.expect(";")
        if self.token.kind != "end":
            self.fail("end of input after END_SCHEMA")
        return schema

    def declare(self, schema, token, kind, value):
        key = token.upper
        if key in schema.declarations:
            raise ExpressError(token.line, "'%s' is declared twice" % token.text)
        schema.declarations[key] = (kind, value)

    def skip_block(self):
        start = self.next()
        end = SKIPPED_BLOCKS[start.upper]
        depth = 1
        while depth:
            if self.token.kind == "end":
                self.fail(end)
            word = self.next().upper
            depth += (word == start.upper) - (word == end)
        self.expect(";")

    def skip_until(self, words, what):
        while not self.at_word(*words):
            if self.token.kind == "end":
                self.fail(what)
            self.next()

    def skip_expression(self):
        depth = 0
        while depth or self.token.text != ";" or self.token.kind != "symbol":
            if self.token.kind == "end":
                self.fail("';'")
            token = self.next()
            if token.kind == "symbol" and token.text in "([{":
                depth += 1
            elif token.kind == "symbol" and token.text in ")]}":
                depth -= 1
        self.next()

    def type_declaration(self, schema):
        name = self.identifier("a type name")
        self.expect("=")
        if self.accept("ENUMERATION"):
            self.expect("OF")
            value = ("enumeration", name.text, self.name_list("an enumeration literal"))
        elif self.accept("SELECT"):
            value = ("select", name.text, self.name_list("a select member"))
        else:
            value = ("type", name.text, self.parameter_type())
        self.expect(";")
        self.declare(schema, name, value[0], value[1:] + (name.line,))
        if self.accept("WHERE"):
            self.skip_until(("END_TYPE",), "END_TYPE")
        self.expect("END_TYPE", "END_TYPE or WHERE")
        self.expect(";")

    def name_list(self, what):
        self.expect("(")
        names = [self.identifier(what)]
        while self.accept(","):
            names.append(self.identifier(what))
        self.expect(")", "',' or ')'")
        return names

    def bound(self):
        if self.accept("?"):
            return -1
        return self.integer("a bound (an integer or '?')")

    def parameter_type(self):
        """("simple", kind), ("named", name, line) or ("aggregate", kind, lower, upper, element type)."""
        token = self.token
        if token.kind != "word":
            self.fail("a type")
        word = token.upper
        if word in AGGREGATION_KINDS:
            self.next()
            lower, upper = 0, -1
            if self.accept("["):
                lower = self.bound()
                self.expect(":")
                upper = self.bound()
                self.expect("]")
            elif word == "ARRAY":
                self.fail("'[' (an ARRAY needs bounds)")
            self.expect("OF")
            self.accept("OPTIONAL")
            self.accept("UNIQUE")
            return ("aggregate", AGGREGATION_KINDS[word], lower, upper, self.parameter_type())
        if word in SIMPLE_KINDS:
            self.next()
            if word in ("BINARY", "REAL", "STRING") and self.accept("("):
                self.integer("a width")
                self.expect(")")
                if word != "REAL":
                    self.accept("FIXED")
            return ("simple", SIMPLE_KINDS[word])
        if word in ("GENERIC", "GENERIC_ENTITY", "AGGREGATE", "EXTENSIBLE"):
            self.fail("a simple, aggregate or named type")
        self.next()
        return ("named", token.text, token.line)

    def entity(self, schema):
        name = self.identifier("an entity name")
        entity = Entity(name.text, name.line)
        while not self.accept(";"):
            if self.accept("ABSTRACT"):
                entity.abstract = True
            elif self.accept("SUPERTYPE"):
                if self.accept("OF"):
                    self.expect("(")
                    self.skip_balanced()
            elif self.accept("SUBTYPE"):
                self.expect("OF")
                supertypes = self.name_list("a supertype name")
                if len(supertypes) != 1:
                    raise ExpressError(supertypes[1].line, "expected one supertype, found several")
                entity.supertype = supertypes[0]
            else:
                self.fail("ABSTRACT, SUPERTYPE, SUBTYPE or ';'")
        self.declare(schema, name, "entity", entity)
        while not self.at_word(*ENTITY_SECTIONS):
            self.explicit_attributes(entity)
        if self.accept("DERIVE"):
            while not self.at_word(*ENTITY_SECTIONS[1:]):
                self.derived_attribute(entity)
        if self.accept("INVERSE"):
            while not self.at_word(*ENTITY_SECTIONS[2:]):
                self.inverse_attribute(entity)
        if self.accept("UNIQUE"):
            self.skip_until(("WHERE", "END_ENTITY"), "END_ENTITY")
        if self.accept("WHERE"):
            self.skip_until(("END_ENTITY",), "END_ENTITY")
        self.expect("END_ENTITY", "END_ENTITY")
        self.expect(";")

    def skip_balanced(self):
        depth = 1
        while depth:
            if self.token.kind == "end":
                self.fail("')'")
            token = self.next()
            if token.kind == "symbol":
                depth += (token.text == "(") - (token.text == ")")

    def attribute_name(self, what):
        """A plain name, or SELF\\Entity.Attribute for a redeclared inherited attribute."""
        if self.accept("SELF"):
            self.expect("\\")
            owner = self.identifier("an entity name")
            self.expect(".")
            return owner, self.identifier("an attribute name")
        return None, self.identifier(what)

    def explicit_attributes(self, entity):
        names = [self.attribute_name("an attribute name or DERIVE, INVERSE, UNIQUE, WHERE, END_ENTITY")]
        while self.accept(","):
            names.append(self.attribute_name("an attribute name"))
        self.expect(":", "':' or ','")
        optional = self.accept("OPTIONAL") is not None
        attribute_type = self.parameter_type()
        self.expect(";")
        for owner, name in names:
            # A redeclaration narrows an inherited attribute; it adds no position.
            if owner is None:
                entity.attributes.append((name.text, attribute_type, optional, name.line))

    def derived_attribute(self, entity):
        owner, name = self.attribute_name("a derived attribute name or INVERSE, UNIQUE, WHERE, END_ENTITY")
        self.expect(":")
        self.skip_until_symbol(":=")
        self.skip_expression()
        if owner is not None:
            entity.redeclared.append((owner.text, name.text, name.line))

    def skip_until_symbol(self, symbol):
        while not (self.token.kind == "symbol" and self.token.text == symbol):
            if self.token.kind == "end" or (self.token.kind == "symbol" and self.token.text == ";"):
                self.fail("'%s'" % symbol)
            self.next()
        self.next()

    def inverse_attribute(self, entity):
        owner, name = self.attribute_name("an inverse attribute name or UNIQUE, WHERE, END_ENTITY")
        self.expect(":")
        if self.at_word("SET", "BAG"):
            self.next()
            if self.accept("["):
                self.bound()
                self.expect(":")
                self.bound()
                self.expect("]")
            self.expect("OF")
        referencing = self.identifier("the referencing entity")
        self.expect("FOR")
        target = self.identifier("the referencing attribute")
        if self.accept("."):
            referencing = target
            target = self.identifier("the referencing attribute")
        self.expect(";")
        if owner is None:
            entity.inverses.append((name.text, referencing, target))


class Model:
    """The checked schema: declarations numbered in byte order of their upper-case names."""

    def __init__(self, schema):
        self.schema = schema
        self.order = sorted(schema.declarations)
        self.index = {name: i for i, name in enumerate(self.order)}
        self.entities = {k: v for k, (kind, v) in schema.declarations.items() if kind == "entity"}
        for entity in self.entities.values():
            if entity.supertype is not None:
                self.resolve(entity.supertype.text, entity.supertype.line, ("entity",))
        self.check_supertype_cycles()
        self.full = {}
        for key in self.entities:
            self.full_attributes(key)

    def resolve(self, name, line, kinds=None):
        key = name.upper()
        if key not in self.schema.declarations:
            raise ExpressError(line, "unknown declaration '%s'" % name)
        if kinds and self.schema.declarations[key][0] not in kinds:
            raise ExpressError(line, "'%s' is not %s" % (name, " or ".join("a " + k for k in kinds)))
        return key

    def supertype_key(self, entity):
        return entity.supertype.upper if entity.supertype is not None else None

    def check_supertype_cycles(self):
        for key, entity in self.entities.items():
            seen = {key}
            parent = self.supertype_key(entity)
            while parent is not None:
                if parent in seen:
                    raise ExpressError(entity.line, "'%s' is its own supertype" % entity.name)
                seen.add(parent)
                parent = self.supertype_key(self.entities[parent])

    def full_attributes(self, key):
        if key not in self.full:
            entity = self.entities[key]
            parent = self.supertype_key(entity)
            self.full[key] = (self.full_attributes(parent) if parent else []) + [a[0] for a in entity.attributes]
        return self.full[key]

    def attribute_position(self, entity_key, name, line):
        # Attribute names are matched exactly, as the libraries match them.
        full = self.full[entity_key]
        if name not in full:
            raise ExpressError(line, "'%s' has no attribute '%s'" % (self.entities[entity_key].name, name))
        return full.index(name)

    def derived_positions(self, key):
        entity = self.entities[key]
        parent = self.supertype_key(entity)
        positions = set(self.derived_positions(parent)) if parent else set()
        for owner, name, line in entity.redeclared:
            owner_key = self.resolve(owner, line, ("entity",))
            ancestor = parent
            while ancestor is not None and ancestor != owner_key:
                ancestor = self.supertype_key(self.entities[ancestor])
            if ancestor is None:
                raise ExpressError(line, "'%s' is not a supertype of '%s'" % (owner, entity.name))
            positions.add(self.attribute_position(owner_key, name, line))
        return sorted(positions)

    def check_type(self, t):
        if t[0] == "named":
            self.resolve(t[1], t[2])
        elif t[0] == "aggregate":
            self.check_type(t[4])

    def named_references(self, t):
        if t[0] == "named":
            yield t[1].upper()
        elif t[0] == "aggregate":
            yield from self.named_references(t[4])


class Emitter:
    """Writes the plug-in source: flat tables in creation order and the loop that walks them."""

    def __init__(self, model):
        self.model = model
        self.type_codes = []
        self.type_offsets = {}

    def type_code(self, t):
        key = repr(t)
        if key in self.type_offsets:
            return self.type_offsets[key]
        offset = len(self.type_codes)
        self.type_offsets[key] = offset
        self.append_type(t)
        return offset

    def append_type(self, t):
        if t[0] == "named":
            self.type_codes.append(self.model.index[t[1].upper()])
        elif t[0] == "simple":
            self.type_codes.append(-1 - t[1])
        else:
            self.type_codes.extend([-100 - t[1], t[2], t[3]])
            self.append_type(t[4])

    def creation_order(self, kind, dependencies):
        """Keys of one kind, each after the declarations of the same kind it depends on."""
        declarations = self.model.schema.declarations
        done, active, order = set(), set(), []

        def visit(key):
            if key in done:
                return
            if key in active:
                name, _, line = declarations[key][1]
                raise ExpressError(line, "'%s' is defined in terms of itself" % name)
            active.add(key)
            for dependency in dependencies(declarations[key][1]):
                if declarations[dependency][0] == kind:
                    visit(dependency)
            active.discard(key)
            done.add(key)
            order.append(key)

        for key in self.model.order:
            if declarations[key][0] == kind:
                visit(key)
        return order

    def emit(self):
        model = self.model
        schema = model.schema
        declarations = schema.declarations
        index = model.index

        for key in model.order:
            kind, value = declarations[key]
            if kind == "type":
                model.check_type(value[1])
            elif kind == "select":
                for member in value[1]:
                    model.resolve(member.text, member.line)
            elif kind == "entity":
                for attribute in value.attributes:
                    model.check_type(attribute[1])

        types = self.creation_order("type", lambda v: list(model.named_references(v[1])))
        entities = self.creation_order(
            "entity", lambda e: [model.supertype_key(e)] if e.supertype is not None else [])

        items, enumeration_rows = [], []
        members, select_rows = [], []
        for key in model.order:
            kind, value = declarations[key]
            if kind == "enumeration":
                enumeration_rows.append((index[key], len(items), len(value[1])))
                items.extend(token.text for token in value[1])
            elif kind == "select":
                select_rows.append((index[key], len(members), len(value[1])))
                members.extend(index[member.upper] for member in value[1])

        type_rows = [(index[key], self.type_code(declarations[key][1][1])) for key in types]

        attribute_rows, derived, inverse_rows, entity_rows = [], [], [], []
        for key in entities:
            entity = declarations[key][1]
            positions = model.derived_positions(key)
            first_inverse = len(inverse_rows)
            for name, referencing, target in entity.inverses:
                referencing_key = model.resolve(referencing.text, referencing.line, ("entity",))
                position = model.attribute_position(referencing_key, target.text, target.line)
                inverse_rows.append((cpp_string(name), index[referencing_key], position))
            entity_rows.append((index[key], index[model.supertype_key(entity)] if entity.supertype else -1,
                                "true" if entity.abstract else "false", len(attribute_rows),
                                len(entity.attributes), len(derived), len(positions), len(model.full[key]),
                                first_inverse, len(entity.inverses)))
            for name, attribute_type, optional, _ in entity.attributes:
                attribute_rows.append((cpp_string(name), self.type_code(attribute_type),
                                       "true" if optional else "false"))
            derived.extend(positions)

        names = [cpp_string(declarations[key][1][0] if declarations[key][0] != "entity"
                            else declarations[key][1].name) for key in model.order]
        out = [HEAD.format(schema=cpp_string(schema.name))]
        out.append(table("const char*", "names", names))
        out.append(table("int", "type_codes", self.type_codes))
        out.append(table("const char*", "enumeration_items", [cpp_string(i) for i in items]))
        out.append(table("int", "select_members", members))
        out.append(table("int", "derived_positions", derived))
        out.append(table("list_row", "enumerations", enumeration_rows))
        out.append(table("list_row", "selects", select_rows))
        out.append(table("type_row", "types", type_rows))
        out.append(table("entity_row", "entities", entity_rows))
        out.append(table("attribute_row", "attributes", attribute_rows))
        out.append(table("inverse_row", "inverses", inverse_rows))
        out.append(TAIL)
        return "".join(out)


def cpp_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def table(element, name, rows):
    def cell(row):
        return "{" + ", ".join(str(v) for v in row) + "}" if isinstance(row, tuple) else str(row)

    lines = []
    line = ""
    for row in rows:
        text = cell(row) + ","
        if len(line) + len(text) > 110:
            lines.append(line)
            line = ""
        line += (" " if line else "    ") + text
    if line:
        lines.append(line)
    body = "\n".join(lines)
    return "const std::array<%s, %d> %s{{\n%s\n}};\n\n" % (element, len(rows), name, body)


HEAD = """// Generated by tools/express_plugin_generator.py. Do not edit.
#include "kestrum/config.h"
#include "kestrum/schema.h"

#include <array>
#include <memory>
#include <string>
#include <vector>

using namespace kestrum;

namespace {{

const char* const schema_name = {schema};

struct list_row {{ int declaration, first, count; }};
struct type_row {{ int declaration, type; }};
struct entity_row {{
    int declaration, supertype;
    bool abstract;
    int first_attribute, attribute_count, first_derived, derived_count, full_count, first_inverse, inverse_count;
}};
struct attribute_row {{ const char* name; int type; bool optional; }};
// `attribute` is the position of the referencing attribute in the full list of `entity`.
struct inverse_row {{ const char* name; int entity, attribute; }};

// Declarations are numbered in byte order of their upper-case names. A parameter type is a run of
// type_codes: a declaration number (named type), -1 - kind (simple type), or -100 - kind followed by
// the lower bound, the upper bound (-1 unbounded) and the element type (aggregate).
"""

TAIL = """const parameter_type* make_type(const std::vector<declaration*>& made, int at) {
    const int code = type_codes[at];
    if (code >= 0) {
        return new named_type(made[code]);
    }
    if (code > -100) {
        return new simple_type(static_cast<simple_kind>(-1 - code));
    }
    return new aggregation_type(static_cast<aggregation_kind>(-100 - code), type_codes[at + 1], type_codes[at + 2],
                                make_type(made, at + 3));
}

std::vector<std::string> texts(const char* const* first, int count) { return {first, first + count}; }

schema_definition* build() {
    std::vector<declaration*> made(names.size());
    // Creation order: every declaration a constructor points at exists before it.
    for (const list_row& row : enumerations) {
        made[row.declaration] = new enumeration_type(names[row.declaration], row.declaration,
                                                     texts(enumeration_items.data() + row.first, row.count));
    }
    for (const list_row& row : selects) {
        made[row.declaration] = new select_type(names[row.declaration], row.declaration);
    }
    for (const entity_row& row : entities) {
        const entity* supertype = row.supertype < 0 ? nullptr : static_cast<entity*>(made[row.supertype]);
        made[row.declaration] = new entity(names[row.declaration], row.declaration, row.abstract, supertype);
    }
    for (const type_row& row : types) {
        made[row.declaration] = new type_declaration(names[row.declaration], row.declaration, make_type(made, row.type));
    }
    for (const list_row& row : selects) {
        std::vector<const declaration*> admitted;
        for (int i = row.first; i < row.first + row.count; ++i) {
            admitted.push_back(made[select_members[i]]);
        }
        static_cast<select_type*>(made[row.declaration])->set_members(admitted);
    }
    std::vector<std::vector<const entity*>> subtypes(made.size());
    for (const entity_row& row : entities) {
        std::vector<const attribute*> own;
        for (int i = row.first_attribute; i < row.first_attribute + row.attribute_count; ++i) {
            own.push_back(new attribute(attributes[i].name, make_type(made, attributes[i].type), attributes[i].optional));
        }
        std::vector<bool> derived(row.full_count, false);
        for (int i = row.first_derived; i < row.first_derived + row.derived_count; ++i) {
            derived[derived_positions[i]] = true;
        }
        static_cast<entity*>(made[row.declaration])->set_attributes(own, derived);
    }
    for (const declaration* d : made) {
        if (const entity* e = d->as_entity(); e && e->supertype()) {
            subtypes[e->supertype()->schema_index()].push_back(e);
        }
    }
    for (const entity_row& row : entities) {
        auto* e = static_cast<entity*>(made[row.declaration]);
        e->set_subtypes(subtypes[row.declaration]);
        std::vector<const inverse_attribute*> own;
        for (int i = row.first_inverse; i < row.first_inverse + row.inverse_count; ++i) {
            const auto* referencing = static_cast<const entity*>(made[inverses[i].entity]);
            own.push_back(new inverse_attribute(inverses[i].name, referencing,
                                                referencing->attribute_by_index(inverses[i].attribute)));
        }
        e->set_inverse_attributes(own);
    }
    return new schema_definition(schema_name, {made.begin(), made.end()});
}

// The registry calls the factory and the clear function under its lock, so no lock is needed here.
std::unique_ptr<schema_definition> built;

const schema_definition& get_schema() {
    if (!built) {
        built.reset(build());
    }
    return *built;
}

void clear_schema() { built.reset(); }

void register_schema_plugin(schema_registry& registry, const plugin::module& module) {
    registry.bind(schema_name, &get_schema, &clear_schema, module);
}

} // namespace

extern "C" {

// How this plug-in was compiled; the loader refuses it when that differs from the host.
__attribute__((visibility("default"))) plugin::abi_info kestrum_plugin_abi_v2() {
    return plugin::impl::compiled_abi(true);
}

__attribute__((visibility("default"))) plugin::metadata kestrum_plugin_metadata_v1() {
    return schema_plugin_metadata(schema_name);
}

extern __attribute__((visibility("default"))) schema_registry::registration_function kestrum_register_schema_plugin_v1;

} // extern "C"

schema_registry::registration_function kestrum_register_schema_plugin_v1 = &register_schema_plugin;
"""


def generate(text):
    return Emitter(Model(Parser(tokenize(text)).parse())).emit()


def write_atomically(path, content):
    directory = os.path.dirname(os.path.abspath(path))
    handle, temporary = tempfile.mkstemp(dir=directory, prefix=".express_plugin_")
    try:
        with os.fdopen(handle, "w", encoding="utf-8") as out:
            out.write(content)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def main(argv=None):
    arguments = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    arguments.add_argument("schema", help="EXPRESS file")
    arguments.add_argument("-o", "--output", required=True, help="C++ source to write")
    options = arguments.parse_args(argv)
    with open(options.schema, encoding="utf-8", errors="replace") as f:
        text = f.read()
    try:
        source = generate(text)
    except ExpressError as e:
        print("%s:%d: %s" % (options.schema, e.line, e.message), file=sys.stderr)
        return 1
    write_atomically(options.output, source)
    return 0


if __name__ == "__main__":
    sys.exit(main())
