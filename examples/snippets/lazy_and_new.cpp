#include <functional>
#include <iostream>
#include <string>

#include "kestrum/exception.h"
#include "kestrum/file.h"
#include "kestrum/logger.h"
#include "kestrum/schema.h"

// Opens `path` lazily, then starts a new IFC4X3_ADD2 model in a new store at `folder`.
int open_lazily_then_create(const std::string& path, const std::string& folder, kestrum::logger& log) {
    kestrum::file model(kestrum::uninitialized_tag{}, log); // status 5 until it is opened
    model.lazy_indexing = true; // or model.paged_reading = true; both false: a full read
    if (!model.initialize(path, kestrum::filetype::guess, false)) {
        return 1; // model.status says why
    }
    const express::entity first = model.instances_by_type("IfcRoot").at(0); // parsed on first use
    const express::base found = model.instance_by_guid(first.get_value<std::string>("GlobalId"));
    std::cout << std::equal_to<express::base>{}(first, found) << "\n"; // 1: the same instance

    // Throws kestrum::exception "No schema named ..." when no plug-in offers the schema.
    const kestrum::schema_definition* schema = kestrum::schema_by_name("IFC4X3_ADD2");
    try {
        kestrum::file store(schema, kestrum::filetype::rocksdb, folder, log);
        store.create(schema->declaration_by_name("IfcProject"));
    } catch (const kestrum::exception& e) { // "Cannot create a store at <folder>: <reason>"
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
