"""Tests of the EXPRESS-to-plug-in generator: what it accepts, and how it refuses malformed input."""

import os
import re
import subprocess
import sys
import tempfile
import unittest

GENERATOR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                         "express_plugin_generator.py")

VALID = """(* Remarks (* nest *) and may hold ; or END_ENTITY; *)
SCHEMA Mini '{ version 1 }';
TYPE Length = REAL(15);
 WHERE
  Positive : SELF > 0.0; -- a tail remark with END_TYPE;
END_TYPE;
TYPE Pair = LIST [2:2] OF LIST [1:?] OF UNIQUE Length;
END_TYPE;
TYPE Kind = ENUMERATION OF (FIRST, SECOND);
END_TYPE;
TYPE Choice = SELECT (Base, Length);
END_TYPE;
TYPE Code = Label;
END_TYPE;
TYPE Label = STRING(255) FIXED;
END_TYPE;
ENTITY Base
 ABSTRACT SUPERTYPE OF (ONEOF (Derived));
  Name, Tag : OPTIONAL Label;
  Size : ARRAY [1:3] OF INTEGER;
 INVERSE
  Users : SET [0:?] OF Derived FOR Parent;
 UNIQUE
  UR1 : Name;
END_ENTITY;
ENTITY Derived
 SUBTYPE OF (Base);
  Parent : Base;
  Flag : LOGICAL;
  Data : BINARY(32) FIXED;
 DERIVE
  SELF\\Base.Tag : Label := 'x;y';
  Twice : INTEGER := 2 * SIZEOF([Size, (Size)]);
 WHERE
  WR1 : EXISTS(SELF\\Base.Name) AND (Flag <> UNKNOWN);
END_ENTITY;
FUNCTION f (a : INTEGER) : INTEGER;
  FUNCTION g : INTEGER; RETURN (1); END_FUNCTION;
  RETURN (a + g());
END_FUNCTION;
RULE r FOR (Base);
  WHERE WR1 : TRUE;
END_RULE;
END_SCHEMA;
"""


def run(text, output_exists=False):
    with tempfile.TemporaryDirectory() as directory:
        source = os.path.join(directory, "schema.exp")
        output = os.path.join(directory, "plugin.cpp")
        with open(source, "w") as f:
            f.write(text)
        if output_exists:
            with open(output, "w") as f:
                f.write("previous")
        result = subprocess.run([sys.executable, GENERATOR, source, "-o", output], capture_output=True, text=True)
        written = None
        if os.path.exists(output):
            with open(output) as f:
                written = f.read()
        leftovers = sorted(set(os.listdir(directory)) - {"schema.exp", "plugin.cpp"})
        return result, written, leftovers


def table(source, name):
    match = re.search(r"std::array<[^>]*> %s\{\{\n(.*?)\n\}\};" % name, source, re.S)
    return [cell.strip() for cell in re.findall(r"(\{[^{}]*\}|[^,\s][^,]*)", match.group(1))] if match else []


class ValidSchema(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.result, cls.source, _ = run(VALID)

    def test_succeeds_and_names_the_schema(self):
        self.assertEqual(self.result.returncode, 0, self.result.stderr)
        self.assertIn('schema_name = "Mini";', self.source)
        self.assertIn("kestrum_register_schema_plugin_v1", self.source)

    def test_numbers_declarations_in_byte_order_of_upper_case_names(self):
        self.assertEqual(table(self.source, "names"),
                         ['"Base"', '"Choice"', '"Code"', '"Derived"', '"Kind"', '"Label"', '"Length"', '"Pair"'])

    def test_creates_supertypes_and_referenced_types_first(self):
        # Code = Label needs Label (5) made before Code (2); rows are {declaration, type code offset}.
        types = [int(row.strip("{}").split(",")[0]) for row in table(self.source, "types")]
        self.assertLess(types.index(5), types.index(2))
        self.assertLess(types.index(6), types.index(7))
        entities = [int(row.strip("{}").split(",")[0]) for row in table(self.source, "entities")]
        self.assertEqual(entities, [0, 3])

    def test_reads_attributes_derived_positions_and_inverses(self):
        self.assertEqual([row.split(",")[0].strip("{") for row in table(self.source, "attributes")],
                         ['"Name"', '"Tag"', '"Size"', '"Parent"', '"Flag"', '"Data"'])
        # Tag, position 1 of Derived's full list, is derived there; Twice adds no position.
        self.assertEqual(table(self.source, "derived_positions"), ["1"])
        self.assertEqual(table(self.source, "inverses"), ['{"Users", 3, 3}'])
        self.assertEqual(table(self.source, "enumeration_items"), ['"FIRST"', '"SECOND"'])
        self.assertEqual(table(self.source, "select_members"), ["0", "6"])


class MalformedSchema(unittest.TestCase):
    def test_stops_with_the_line_and_what_was_expected_and_writes_nothing(self):
        head = "SCHEMA X;\nENTITY A;\n  a : REAL;\nEND_ENTITY;\n"
        cases = [
            ("SCHEMA X\nTYPE T = REAL;\nEND_TYPE;\nEND_SCHEMA;\n", 2, "expected ';', found 'TYPE'"),
            (head + "ENTITY B;\n  x : REAL;\n", 7, "expected an attribute name or DERIVE, INVERSE, UNIQUE, WHERE, "
             "END_ENTITY, found end of input"),
            (head + "ENTITY B;\n  x : LIST [1:n] OF REAL;\nEND_ENTITY;\nEND_SCHEMA;\n", 6,
             "expected a bound (an integer or '?'), found 'n'"),
            (head + "ENTITY B;\n  x : ;\nEND_ENTITY;\nEND_SCHEMA;\n", 6, "expected a type, found ';'"),
            (head + "ENTITY B;\n  x : Missing;\nEND_ENTITY;\nEND_SCHEMA;\n", 6, "unknown declaration 'Missing'"),
            (head + "ENTITY B\n SUBTYPE OF (A, C);\nEND_ENTITY;\nEND_SCHEMA;\n", 6,
             "expected one supertype, found several"),
            (head + "ENTITY B\n SUBTYPE OF (A);\n INVERSE\n  i : SET OF A FOR b;\nEND_ENTITY;\nEND_SCHEMA;\n", 8,
             "'A' has no attribute 'b'"),
            (head + "ENTITY B\n SUBTYPE OF (A);\n DERIVE\n  SELF\\B.a : REAL := 1;\nEND_ENTITY;\nEND_SCHEMA;\n", 8,
             "'B' is not a supertype of 'B'"),
            (head + "TYPE a = INTEGER;\nEND_TYPE;\nEND_SCHEMA;\n", 5, "'a' is declared twice"),
            (head + "TYPE T = U;\nEND_TYPE;\nTYPE U = T;\nEND_TYPE;\nEND_SCHEMA;\n", 5,
             "'T' is defined in terms of itself"),
            (head + "TYPE T = ARRAY OF REAL;\nEND_TYPE;\nEND_SCHEMA;\n", 5, "expected '[' (an ARRAY needs bounds), found 'OF'"),
            (head + "TYPE T = ENUMERATION OF (A B);\nEND_TYPE;\nEND_SCHEMA;\n", 5, "expected ',' or ')', found 'B'"),
            (head + "USE FROM other;\nEND_SCHEMA;\n", 5,
             "expected TYPE, ENTITY, FUNCTION, RULE, PROCEDURE, CONSTANT or END_SCHEMA, found 'USE'"),
            (head + "(* never closed\nEND_SCHEMA;\n", 5, "expected '*)' to close the remark"),
            (head + "FUNCTION f : INTEGER;\n  RETURN (1);\nEND_SCHEMA;\n", 8, "expected END_FUNCTION, found end of input"),
            (head + "END_SCHEMA;\nENTITY C;\nEND_ENTITY;\n", 6, "expected end of input after END_SCHEMA, found 'ENTITY'"),
            (head + "ENTITY B\n SUBTYPE OF (B);\nEND_ENTITY;\nEND_SCHEMA;\n", 5, "'B' is its own supertype"),
        ]
        for text, line, message in cases:
            for output_exists in (False, True):
                with self.subTest(message=message, output_exists=output_exists):
                    result, written, leftovers = run(text, output_exists)
                    self.assertEqual(result.returncode, 1)
                    self.assertEqual(result.stderr.strip().split(":", 1)[1], "%d: %s" % (line, message))
                    self.assertEqual(written, "previous" if output_exists else None)
                    self.assertEqual(leftovers, [])


if __name__ == "__main__":
    unittest.main()
