#!/usr/bin/env python3
"""Expected structural hashes of taxonomy items, computed from the hash recipes alone.

Boost 1.81's hash_combine on a 64-bit size_t and boost::hash's element hashes are written out here
in Python, independently of the library, and every recipe is followed by hand for a set of named
items. The C++ test hash_test.cpp builds the same items and holds a table of the values printed
here.

    hash_golden.py              prints the table
    hash_golden.py --check F    fails unless the table in F holds exactly these values
"""

import math
import re
import struct
import sys

MASK = (1 << 64) - 1


def mix(x):
    m = 0xE9846AF9B1A615D
    x ^= x >> 32
    x = (x * m) & MASK
    x ^= x >> 32
    x = (x * m) & MASK
    x ^= x >> 28
    return x


def combine(seed, v):
    return mix((seed + 0x9E3779B9 + v) & MASK)


def fold(values, seed=0):
    for v in values:
        seed = combine(seed, v)
    return seed


def h_double(v):
    return struct.unpack("<Q", struct.pack("<d", v + 0.0))[0]


def h_string(s):
    # Four bytes at a time as a little-endian word, then the rest with a 0x01 byte after it.
    data = s.encode()
    seed = 0
    i = 0
    while len(data) - i >= 4:
        seed = combine(seed, int.from_bytes(data[i:i + 4], "little"))
        i += 4
    rest = data[i:]
    seed = combine(seed, int.from_bytes(rest + b"\x01", "little"))
    return seed


def low32(v):
    return v & 0xFFFFFFFF


def flag(v):
    return 0 if v is None else (2 if v else 1)


def memo(h):
    return 1 if h == 0 else h


# Kinds
MATRIX4, POINT3, DIRECTION3, LINE, CIRCLE, ELLIPSE = 0, 1, 2, 3, 4, 5
EDGE, LOOP, FACE, SHELL, SOLID, LOFT, EXTRUSION = 13, 14, 15, 16, 17, 18, 19
COLLECTION = 23
FUNCTOR, PIECEWISE, GRADIENT, CANT, OFFSET = 26, 27, 28, 29, 30
COLOUR, STYLE = 31, 32


def components(values, size):
    """hash_components: 8 for a matrix, 4 for a vector, then the numbers when present."""
    seed = combine(0, 8 if size == 16 else 4)
    if values is not None:
        seed = fold([h_double(v) for v in values], seed)
    return low32(seed)


def value_item(kind, values, size):
    return combine(combine(0, kind), components(values, size))


def translation(x, y, z):
    # Column-major storage of the identity with origin (x, y, z).
    return [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, y, z, 1]


def placement(values):
    return components(values, 16)


def s0(kind):
    return combine(0, kind)


def circle(radius, m=None):
    return fold([placement(m), h_double(radius)], s0(CIRCLE))


def line(m=None):
    return combine(s0(LINE), placement(m))


def children(hashes):
    return low32(fold(hashes))


def trim_nothing():
    return fold([0, 0])


def trim_parameter(v):
    return fold([2, h_double(v)])


def edge(start, end, basis, sense):
    return fold([EDGE, start, end, basis, flag(sense)])


def loop(child_hashes, exterior, closed):
    return fold([children(child_hashes), flag(exterior), flag(closed)], s0(LOOP))


NAN = struct.unpack("<d", struct.pack("<Q", 0x7FF8000000000000))[0]


def table():
    t = {}
    t["matrix4_absent"] = value_item(MATRIX4, None, 16)
    t["matrix4_absent_components"] = components(None, 16)
    t["vector_absent_components"] = components(None, 3)
    t["point3_absent"] = value_item(POINT3, None, 3)
    t["point3_origin"] = value_item(POINT3, [0, 0, 0], 3)
    t["point3_123"] = value_item(POINT3, [1, 2, 3], 3)
    t["direction3_001"] = value_item(DIRECTION3, [0, 0, 1], 3)
    t["matrix4_moved_123"] = value_item(MATRIX4, translation(1, 2, 3), 16)
    t["colour_red"] = value_item(COLOUR, [1, 0, 0], 3)
    t["collection_empty"] = combine(s0(COLLECTION), 0)
    t["line"] = line()
    t["circle_r1"] = circle(1.0)
    t["circle_r2_5_moved_123"] = circle(2.5, translation(1, 2, 3))
    t["ellipse_2_1"] = fold([placement(None), h_double(2.0), h_double(1.0)], s0(ELLIPSE))
    for name, kind in [("functor_item", FUNCTOR), ("piecewise_function", PIECEWISE),
                       ("gradient_function", GRADIENT), ("cant_function", CANT),
                       ("offset_function", OFFSET)]:
        t[name] = combine(s0(kind), 0)

    full_turn = edge(trim_parameter(0.0), trim_parameter(2 * math.pi), memo(circle(1.0)), None)
    straight_line = edge(trim_nothing(), trim_nothing(), memo(line()), False)
    t["edge_full_turn"] = full_turn
    t["edge_line_untrimmed_sense_false"] = straight_line
    t["edge_no_basis_sense_true"] = edge(trim_parameter(0.5), trim_nothing(), 0, True)

    both = loop([memo(full_turn), memo(straight_line)], True, None)
    t["loop_two_edges_exterior"] = both
    t["loop_two_edges_closed_false"] = loop([memo(full_turn), memo(straight_line)], None, False)
    t["loop_empty"] = loop([], None, None)
    t["face_no_basis"] = fold([children([memo(both)]), 0], s0(FACE))
    face_on_circle = fold([children([memo(both)]), memo(circle(1.0))], s0(FACE))
    t["face_basis_circle"] = face_on_circle
    t["shell_closed"] = fold([children([memo(face_on_circle)]), flag(True)], s0(SHELL))
    t["solid_of_shell"] = combine(s0(SOLID), children([memo(t["shell_closed"])]))
    t["loft_axis_line"] = fold([children([memo(circle(1.0)), memo(circle(2.5, translation(1, 2, 3)))]),
                                memo(line())], s0(LOFT))
    t["loft_no_axis"] = fold([children([memo(circle(1.0))]), 0], s0(LOFT))
    t["extrusion_circle"] = fold([placement(translation(1, 2, 3)), circle(1.0),
                                  components([0, 0, 1], 3), h_double(2.0)], s0(EXTRUSION))

    def colour(values):
        return memo(value_item(COLOUR, values, 3))

    t["style_wall"] = fold([STYLE, h_string("IfcWall"), colour([0.9, 0.9, 0.9]), colour(None),
                            colour(None), h_double(NAN), h_double(0.25)])
    t["style_empty_name"] = fold([STYLE, h_string(""), colour(None), colour(None), colour(None),
                                  h_double(0.5), h_double(NAN)])
    t["style_long_name"] = fold([STYLE, h_string("Concrete, grey 123"), colour(None),
                                 colour([0.1, 0.2, 0.3]), colour([1, 1, 1]), h_double(NAN), h_double(NAN)])
    return t


def main():
    expected = table()
    if len(sys.argv) == 3 and sys.argv[1] == "--check":
        text = open(sys.argv[2]).read()
        found = {name: int(value, 16) for name, value in re.findall(r'\{"(\w+)", (0x[0-9a-f]+)u?l*\}', text)}
        if found != expected:
            for name in sorted(set(found) | set(expected)):
                if found.get(name) != expected.get(name):
                    print(f"{name}: table {found.get(name)!r}, recipe {expected.get(name)!r}")
            return 1
        print(f"{len(found)} values agree")
        return 0
    for name, value in expected.items():
        print(f'    {{"{name}", 0x{value:016x}}},')
    return 0


if __name__ == "__main__":
    sys.exit(main())
