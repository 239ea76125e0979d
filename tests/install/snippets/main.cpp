// Runs the README's snippets (examples/snippets/), built against the installed package, on an
// IFC4X3_ADD2 sample. Arguments: the sample and an empty work folder.
#include "kestrum/file.h"
#include "kestrum/logger.h"
#include "kestrum/schema.h"

#include <filesystem>
#include <iostream>
#include <string>

void relabel(kestrum::file& model, express::entity property, express::entity wall);
bool copy_into_store(const std::string& in, const std::string& folder, kestrum::logger& log);
int open_lazily_then_create(const std::string& path, const std::string& folder, kestrum::logger& log);

namespace {

// A property whose NominalValue is IFCLABEL('x') is relabelled 'y', and the wall gets a new GlobalId.
bool relabel_works(kestrum::logger& log) {
    kestrum::file model(kestrum::schema_by_name("IFC4X3_ADD2"), kestrum::filetype::spf, "", log);
    const kestrum::schema_definition& schema = *model.schema();
    express::entity wall = model.create(schema.declaration_by_name("IfcWall"));
    wall.set_attribute_value("GlobalId", std::string("0EF5_zZRv0pQPddeofU3KT"));
    express::entity property = model.create(schema.declaration_by_name("IfcPropertySingleValue"));
    property.set_attribute_value("Name", std::string("Status"));
    express::base label = model.create(schema.declaration_by_name("IfcLabel"));
    label.set_attribute_value(0, std::string("x"));
    property.set_attribute_value("NominalValue", label);

    relabel(model, property, wall);
    const express::base value = property.get_value<express::base>("NominalValue");
    const std::string global_id = wall.get_value<std::string>("GlobalId");
    return value.declaration()->name() == "IfcLabel" &&
           static_cast<std::string>(value.get_attribute_value(0)) == "y" && global_id.size() == 22 &&
           global_id != "0EF5_zZRv0pQPddeofU3KT";
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: readme_snippets SAMPLE WORK_FOLDER\n";
        return 2;
    }
    const std::filesystem::path work = argv[2];
    kestrum::logger log;
    log.set_output(nullptr, &std::cerr);
    if (!relabel_works(log)) {
        std::cerr << "relabel did not relabel\n";
        return 1;
    }
    if (!copy_into_store(argv[1], (work / "copy.store").string(), log)) {
        std::cerr << "the copied store did not reopen\n";
        return 1;
    }
    const std::string folder = (work / "new.store").string();
    if (open_lazily_then_create(argv[1], folder, log) != 0) {
        std::cerr << "the lazy open or the new store failed\n";
        return 1;
    }
    // The folder now holds a store: a second creation there is refused, and the snippet says so.
    if (open_lazily_then_create(argv[1], folder, log) != 1) {
        std::cerr << "a store was created over another\n";
        return 1;
    }
    return 0;
}
