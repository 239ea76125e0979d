#!/usr/bin/env python3
"""Checks that the parts of the parsing and geometry libraries include only the parts below them.

Each library's internals are split into parts, one folder of <lib>/src/ each, in an order from the
bottom up; a public header under <lib>/include/kestrum/ belongs to the part that implements it (the
tables below). A file may include its own part and the parts before it. An include of a later part
is a climb: it fails the check unless it is listed in ALLOWED_CLIMBS with the reason it is needed.
Public headers of a library below (the plug-in library for both, the parsing library for geometry)
are always allowed, and so are the internal headers of one listed in SHARED_INTERNALS and those of the
plug-in library's BOTTOM folder.

Every file below <lib>/src/ and <lib>/include/ is read, whatever its extension, and each include is
resolved to the file the compiler takes: a quoted name first beside the including file, then, as a
name in angle brackets, in the library's include folders in the build's order. Names found in none
of them (the standard library's, for instance) are outside the libraries and not checked.

The climbs make some parts depend on each other both ways. The check prints these cycles, and fails
when they differ from ALLOWED_CYCLES, so that a climb that closes another cycle is seen.

    check_layers.py --includes parse=DIR;DIR... geometry=DIR;DIR... [--root DIR] [--configured-root DIR]

Exit code 0 when the include graph keeps to the layers, 1 otherwise, with one line per offending
include; 2 for a wrong command line.
"""

import argparse
import os
import re
import sys

# The reading machinery comes after the model: it fills the model's in-memory storage, whose header
# declares the reading, while the model reaches the reading only through that declaration.
PARSE_PARTS = ["base", "schema", "values", "text", "model", "read", "store"]
# The registries come last: each keeps plug-ins of a kind the parts before it define, trees among them.
GEOMETRY_PARTS = ["taxonomy", "construction", "conversion", "kernel", "tree", "registries"]

PARSE_PUBLIC = {
    "exception.h": "base",
    "global_id.h": "base",
    "logger.h": "base",
    "reading_threads.h": "base",
    "utilities.h": "base",
    "version.h": "base",
    "schema.h": "schema",
    "Header_section_schema_schema.h": "schema",
    "argument_type.h": "values",
    "attribute_value.h": "values",
    "express.h": "values",
    "header_section_handles.h": "values",
    "instance_data.h": "values",
    "mutable_attribute_value.h": "values",
    "value_types.h": "values",
    "variant_array.h": "values",
    "variant_map.h": "values",
    "character_decoder.h": "text",
    "character_encoder.h": "text",
    "file_reader.h": "text",
    "instance_streamer.h": "text",
    "spf_header.h": "text",
    "spf_lexer.h": "text",
    "file.h": "model",
    "inverse_index.h": "model",
    "storage.h": "model",
    "traversal.h": "model",
    "rocks_db_attribute_storage.h": "store",
    "rocks_db_file_storage.h": "store",
    "rocksdb_key.h": "store",
    "rocksdb_views.h": "store",
}

GEOMETRY_PUBLIC = {
    "taxonomy.h": "taxonomy",
    "taxonomy/box.h": "taxonomy",
    "taxonomy/casts.h": "taxonomy",
    "taxonomy/curves.h": "taxonomy",
    "taxonomy/flatten.h": "taxonomy",
    "taxonomy/function_items.h": "taxonomy",
    "taxonomy/item.h": "taxonomy",
    "taxonomy/order.h": "taxonomy",
    "taxonomy/plugin_kinds.h": "taxonomy",
    "taxonomy/sweeps.h": "taxonomy",
    "taxonomy/topology.h": "taxonomy",
    "taxonomy/upgrades.h": "taxonomy",
    "taxonomy/values.h": "taxonomy",
    "deflection_samples.h": "construction",
    "fn_evaluators.h": "construction",
    "function_item_evaluator.h": "construction",
    "helmert_curve_point.h": "construction",
    "loft_builder.h": "construction",
    "loop_fillets.h": "construction",
    "profile_helpers.h": "construction",
    "abstract_mapping.h": "conversion",
    "conversion_result.h": "conversion",
    "converter.h": "conversion",
    "element.h": "conversion",
    "geometry_conversion_result.h": "conversion",
    "iterator.h": "conversion",
    "kernel_errors.h": "conversion",
    "native.h": "conversion",
    "opaque_number.h": "conversion",
    "representation.h": "conversion",
    "serialization.h": "conversion",
    "serializer.h": "conversion",
    "settings.h": "conversion",
    "surface_style.h": "conversion",
    "transformation.h": "conversion",
    "triangulation.h": "conversion",
    "weld_node_allocator.h": "conversion",
    "abstract_kernel.h": "kernel",
    "hybrid_kernel.h": "kernel",
    "document_serializer_registry.h": "registries",
    "geometry_serializer_registry.h": "registries",
    "kernel_registry.h": "registries",
    "mapping_registry.h": "registries",
    "tree_registry.h": "registries",
    "tree.h": "tree",
}

# (including file, included header): why the climb is needed.
ALLOWED_CLIMBS = {
    # An instance handle reaches its file, and the file keeps its records in one of two storages.
    ("parse/src/values/express.cpp", "kestrum/file.h"):
        "a handle asks its file for the records and inverses it reaches",
    ("parse/src/values/instance_data.cpp", "kestrum/file.h"):
        "a record reaches its model through the file that owns it",
    ("parse/include/kestrum/file.h", "kestrum/rocks_db_file_storage.h"):
        "the file holds either storage by value, the store's among them",
    ("parse/src/values/attribute_value.cpp", "store/stored_attribute.h"):
        "the read view of a stored instance reads the attribute's record from its store",
    ("parse/src/values/model_arena.cpp", "kestrum/storage.h"):
        "the arena defines the node allocation and closing that the storage's header declares",
    ("parse/src/model/file.cpp", "store/store_opening.h"):
        "a store made in place that the new model cannot keep is cleared from its folder",
    # The logger reports about instances: it names each by its type and id.
    ("parse/include/kestrum/logger.h", "kestrum/express.h"):
        "the logger keeps the product it reports about by value",
    ("parse/src/base/message_capture.h", "kestrum/express.h"):
        "a captured message keeps the instance it is about",
    ("parse/src/base/logger.cpp", "kestrum/schema.h"):
        "a message names its instance's entity type",
    # The reading chain files what it reads straight into a model's storage.
    ("parse/include/kestrum/instance_streamer.h", "kestrum/storage.h"):
        "the streamer fills an in-memory storage that a file then adopts",
    ("parse/src/text/attribute_list_parser_impl.h", "kestrum/storage.h"):
        "parsed attribute lists are filed in the streamer's storage",
    ("parse/src/text/header_parser_impl.h", "kestrum/storage.h"):
        "header records are filed in the streamer's storage",
    ("parse/src/text/instance_streamer_impl.h", "kestrum/file.h"):
        "the streamer reads the header into its file's header record",
    ("parse/src/text/spf_header.cpp", "kestrum/file.h"):
        "a header record is made in its file's storage",
    ("parse/src/text/lazy_index_scan.h", "kestrum/inverse_index.h"):
        "the index scan gathers inverse records in the model's own record type",
    # Geometry: the constructions that sample curves take the conversion settings themselves, so that
    # kernels and plug-ins call them with their own; conversion drives a kernel and finds its
    # plug-ins through the registries.
    ("geometry/src/construction/curve_polygon.cpp", "kestrum/settings.h"):
        "curves are sampled to the conversion's tolerances",
    ("geometry/src/construction/loft_polyhedron.cpp", "kestrum/settings.h"):
        "lofts are sampled to the conversion's tolerances",
    ("geometry/src/construction/polygon_section.cpp", "kestrum/settings.h"):
        "a section's polygon is made under settings in which nothing is set",
    ("geometry/src/construction/swept_disk.cpp", "kestrum/settings.h"):
        "swept disks are sampled to the conversion's tolerances",
    ("geometry/include/kestrum/function_item_evaluator.h", "kestrum/settings.h"):
        "function items are evaluated to the conversion's tolerances",
    ("geometry/include/kestrum/loft_builder.h", "kestrum/settings.h"):
        "lofts are built to the conversion's tolerances",
    ("geometry/src/conversion/converter.cpp", "kestrum/abstract_kernel.h"):
        "the converter hands items to a kernel",
    ("geometry/src/conversion/converter.cpp", "kestrum/mapping_registry.h"):
        "the converter finds the mapping for the file's schema",
    ("geometry/src/conversion/converter_stages.cpp", "kestrum/abstract_kernel.h"):
        "each stage of a conversion calls the kernel",
    ("geometry/src/conversion/iterator_engine.cpp", "kestrum/abstract_kernel.h"):
        "the iterator converts through a kernel",
    ("geometry/src/conversion/iterator_engine.cpp", "kestrum/kernel_registry.h"):
        "the iterator finds its kernel by name",
    ("geometry/src/conversion/iterator_pool.cpp", "kestrum/abstract_kernel.h"):
        "each thread of the iterator has a kernel of its own",
    ("geometry/src/conversion/iterator/worker_pool.cpp", "kestrum/abstract_kernel.h"):
        "each worker converts through a kernel of its own",
    ("geometry/src/kernel/hybrid_kernel.cpp", "kestrum/mapping_registry.h"):
        "the hybrid kernel asks a mapping of its own for an item's openings",
}

# The groups of parts that the climbs above join into cycles: within a group every part reaches
# every other through includes.
ALLOWED_CYCLES = {
    "parse": [["base", "schema", "values", "text", "model", "store"]],
    "geometry": [["construction", "conversion", "kernel", "tree", "registries"]],
}

LIBRARIES = [
    ("parse", PARSE_PARTS, PARSE_PUBLIC),
    ("geometry", GEOMETRY_PARTS, GEOMETRY_PUBLIC),
]
# Libraries below each library, whose public headers any of its parts may include.
LOWER_LIBRARIES = {"parse": ["plugin"], "geometry": ["plugin", "parse"]}
# The internal headers of a library below that a library may include: calls it needs that are kept
# out of the installed headers. Header: why.
SHARED_INTERNALS = {
    "parse/src/base/logger_access.h":
        "a conversion's failure is reported naming its instance, whatever state the instance is in",
}
# The bottom library's internal folder that every part of every library may include: how calls and
# threads keep cancellation off, which each part needs and which depends on nothing of the libraries.
BOTTOM = "plugin/src/threads/"
ALL_LIBRARIES = ["plugin", "parse", "geometry"]

INCLUDE = re.compile(r"^\s*#\s*include\b\s*(.*?)\s*(//.*|/\*.*)?$")
NAME = re.compile(r'^"([^"]+)"$|^<([^>]+)>$')


def inside(path, folder):
    return os.path.commonpath([path, folder]) == folder


def place_of(root, path):
    """(library, "src" or "include", path inside that folder) of a file, or None outside the
    libraries."""
    for library in ALL_LIBRARIES:
        for sub in ("src", "include"):
            top = os.path.join(root, library, sub)
            if inside(path, top):
                return library, sub, os.path.relpath(path, top).replace(os.sep, "/")
    return None


def part_of(library, sub, inner):
    """The part of the library a file of it belongs to, or None when it belongs to none."""
    parts, public = next((p, t) for name, p, t in LIBRARIES if name == library)
    if sub == "src":
        part = inner.split("/")[0]
        return part if "/" in inner and part in parts else None
    return public.get(inner[len("kestrum/"):]) if inner.startswith("kestrum/") else None


def files_of(root, library):
    for sub in ("src", "include"):
        for folder, folders, names in os.walk(os.path.join(root, library, sub)):
            folders.sort()
            for name in sorted(names):
                yield os.path.realpath(os.path.join(folder, name))


def includes_of(path):
    """(line number, include as written, name, quoted) of each include; the name is None when the
    include is neither a quoted nor a bracketed name."""
    with open(path, encoding="utf-8", errors="replace") as text:
        for number, line in enumerate(text, 1):
            match = INCLUDE.match(line)
            if match:
                written = match.group(1)
                name = NAME.match(written)
                if name is None:
                    yield number, written, None, False
                else:
                    yield number, written, name.group(1) or name.group(2), name.group(1) is not None


def resolve(name, quoted, beside, folders):
    """The file the compiler takes for an include, or None when none of the folders holds it."""
    for folder in ([beside] if quoted else []) + folders:
        candidate = os.path.join(folder, name)
        if os.path.isfile(candidate):
            return os.path.realpath(candidate)
    return None


def check_library(root, library, parts, folders, climbs, edges):
    """Problems of the library's includes; adds the climbs it finds and the part-to-part edges."""
    problems = []
    for path in files_of(root, library):
        shown = os.path.relpath(path, root).replace(os.sep, "/")
        part = part_of(*place_of(root, path))
        if part is None:
            problems.append(f"{shown}: belongs to no part")
            continue
        for number, written, name, quoted in includes_of(path):
            if name is None:
                problems.append(f"{shown}:{number}: includes {written}, which the check cannot resolve")
                continue
            found = resolve(name, quoted, os.path.dirname(path), folders)
            place = place_of(root, found) if found else None
            if place is None:
                continue
            other, sub, inner = place
            if other != library:
                internal = f"{other}/{sub}/{inner}"
                shared = internal in SHARED_INTERNALS or internal.startswith(BOTTOM)
                if other not in LOWER_LIBRARIES[library] or (sub == "src" and not shared):
                    problems.append(f"{shown}:{number}: includes {written} of the {other} library")
                continue
            target = part_of(*place)
            if target is None:
                problems.append(f"{shown}:{number}: includes {written}, which belongs to no part")
                continue
            if target != part:
                edges.add((part, target))
            if parts.index(target) > parts.index(part):
                climbs.add((shown, name))
                if (shown, name) not in ALLOWED_CLIMBS:
                    problems.append(f"{shown}:{number}: {part}/ includes {written} of {target}/")
    return problems


def cycles(parts, edges):
    """The groups of two or more parts that reach each other, each in the parts' order."""
    reach = {part: {part} for part in parts}
    for a, b in edges:
        reach[a].add(b)
    for middle in parts:
        for part in parts:
            if middle in reach[part]:
                reach[part] |= reach[middle]
    groups = []
    for part in parts:
        group = [other for other in parts if other in reach[part] and part in reach[other]]
        if len(group) > 1 and group not in groups:
            groups.append(group)
    return groups


def check(root, configured_root, includes):
    """The lines describing the cycles found, and the problems."""
    cycle_lines = []
    problems = []
    climbs = set()
    for library, parts, _ in LIBRARIES:
        folders = [rebased(folder, configured_root, root) for folder in includes[library]]
        edges = set()
        problems += check_library(root, library, parts, folders, climbs, edges)
        found = cycles(parts, edges)
        for group in found:
            ups = sorted((parts.index(a), parts.index(b)) for a, b in edges
                         if a in group and b in group and parts.index(b) > parts.index(a))
            through = ", ".join(f"{parts[a]} -> {parts[b]}" for a, b in ups)
            cycle_lines.append(f"{library}/src/: {', '.join(group)} depend on each other through the climbs {through}")
            if group not in ALLOWED_CYCLES[library]:
                problems.append(f"{library}/src/: the climbs join {', '.join(group)} into a cycle not allowed")
        for group in ALLOWED_CYCLES[library]:
            if group not in found:
                problems.append(f"{library}/src/: {', '.join(group)} are allowed to form a cycle, but do not")
    # An allowed climb that no longer happens is taken off the list, so that the list stays the
    # exact set of climbs.
    for shown, header in sorted(ALLOWED_CLIMBS.keys() - climbs):
        problems.append(f"{shown}: allowed to include \"{header}\" of a later part, but does not")
    return cycle_lines, problems


def rebased(folder, configured_root, root):
    """A build's include folder inside the tree it was configured for, taken at the same place in
    the tree checked."""
    folder = os.path.realpath(folder)
    if inside(folder, configured_root):
        return os.path.join(root, os.path.relpath(folder, configured_root))
    return folder


def main():
    arguments = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    arguments.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                           help="the repository's top folder")
    arguments.add_argument("--configured-root",
                           help="the top folder the include folders were configured for (--root by default)")
    arguments.add_argument("--includes", action="extend", nargs="+", default=[], metavar="LIBRARY=DIR;DIR...",
                           help="each library's include folders in the build's order")
    given = arguments.parse_args()
    includes = {}
    for entry in given.includes:
        library, _, folders = entry.partition("=")
        includes[library] = [folder for folder in folders.split(";") if folder]
    missing = [library for library, _, _ in LIBRARIES if not includes.get(library)]
    if missing:
        arguments.error(f"the include folders of {', '.join(missing)} are needed")
    root = os.path.realpath(given.root)
    configured_root = os.path.realpath(given.configured_root or given.root)
    cycle_lines, problems = check(root, configured_root, includes)
    for line in cycle_lines + problems:
        print(line)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
