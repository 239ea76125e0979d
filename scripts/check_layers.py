#!/usr/bin/env python3
"""Checks that the parts of the parsing and geometry libraries include only the parts below them.

Each library's internals are split into parts, one folder of <lib>/src/ each, in an order from the
bottom up; a public header under <lib>/include/kestrum/ belongs to the part that implements it (the
tables below). A file may include its own part and the parts before it. An include of a later part
is a climb: it fails the check unless it is listed in ALLOWED_CLIMBS with the reason it is needed.
Headers of a library below (the plug-in library for both, the parsing library for geometry) are
always allowed.

    check_layers.py [--root DIR]

Exit code 0 when the include graph keeps to the layers, 1 otherwise, with one line per offending
include.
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
    # Geometry: construction and the kernel follow the conversion settings; conversion drives a
    # kernel and finds its plug-ins through the registries.
    ("geometry/src/construction/curve_polygon.cpp", "kestrum/settings.h"):
        "curves are sampled to the conversion's tolerances",
    ("geometry/src/construction/loft_polyhedron.cpp", "kestrum/settings.h"):
        "lofts are sampled to the conversion's tolerances",
    ("geometry/src/construction/polygon_section.cpp", "kestrum/settings.h"):
        "sections are sampled to the conversion's tolerances",
    ("geometry/src/construction/swept_disk.cpp", "kestrum/settings.h"):
        "swept disks are sampled to the conversion's tolerances",
    ("geometry/src/construction/polygon_counts.h", "kestrum/settings.h"):
        "point counts are predicted at the conversion's tolerances",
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

LIBRARIES = [
    ("parse", PARSE_PARTS, PARSE_PUBLIC),
    ("geometry", GEOMETRY_PARTS, GEOMETRY_PUBLIC),
]
# Libraries below each library, whose public headers any of its parts may include.
LOWER_LIBRARIES = {"parse": ["plugin"], "geometry": ["plugin", "parse"]}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def public_headers(root, library):
    base = os.path.join(root, library, "include", "kestrum")
    found = set()
    for folder, _, names in os.walk(base):
        for name in names:
            found.add(os.path.relpath(os.path.join(folder, name), base).replace(os.sep, "/"))
    return found


def files_of(root, library):
    """Each header and source of the library with the part it belongs to, or None when unknown."""
    parts, public = next((p, t) for name, p, t in LIBRARIES if name == library)
    for sub in ("src", os.path.join("include", "kestrum")):
        top = os.path.join(root, library, sub)
        for folder, _, names in os.walk(top):
            for name in sorted(names):
                if not name.endswith((".h", ".cpp")):
                    continue
                path = os.path.join(folder, name)
                inner = os.path.relpath(path, top).replace(os.sep, "/")
                if sub == "src":
                    part = inner.split("/")[0]
                    yield path, part if part in parts else None
                else:
                    yield path, public.get(inner)


def check(root):
    problems = []
    climbs = set()
    for library, parts, public in LIBRARIES:
        lower = set()
        for other in LOWER_LIBRARIES[library]:
            lower |= public_headers(root, other)
        for path, part in files_of(root, library):
            shown = os.path.relpath(path, root).replace(os.sep, "/")
            if part is None:
                problems.append(f"{shown}: belongs to no part")
                continue
            with open(path, encoding="utf-8") as text:
                for number, line in enumerate(text, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    header = match.group(1)
                    if header.startswith("kestrum/"):
                        name = header[len("kestrum/"):]
                        target = public.get(name)
                        if target is None and name in lower:
                            continue
                    else:
                        target = header.split("/")[0]
                        target = target if target in parts else None
                    if target is None:
                        problems.append(f"{shown}:{number}: includes \"{header}\", which belongs to no part")
                    elif parts.index(target) > parts.index(part):
                        climbs.add((shown, header))
                        if (shown, header) not in ALLOWED_CLIMBS:
                            problems.append(f"{shown}:{number}: {part}/ includes \"{header}\" of {target}/")
    # An allowed climb that no longer happens is taken off the list, so that the list stays the
    # exact set of climbs.
    for shown, header in sorted(ALLOWED_CLIMBS.keys() - climbs):
        problems.append(f"{shown}: allowed to include \"{header}\" of a later part, but does not")
    return problems


def main():
    arguments = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    arguments.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                           help="the repository's top folder")
    root = arguments.parse_args().root
    problems = check(root)
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
