#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "kestrum/file.h"
#include "kestrum/logger.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: first_program IN.ifc OUT.ifc\n";
        return 2;
    }
    kestrum::logger log;
    log.set_output(nullptr, &std::cerr); // what the read reports goes to the error stream
    kestrum::file model(argv[1], kestrum::filetype::guess, false, log);
    // A file that cannot be read has a status other than 0. A damaged or cut file still opens
    // with status 0, keeps what could be read and logs an Error for each fault.
    if (model.status != 0 || log.max_severity() >= kestrum::logger::error) {
        std::cerr << "cannot use " << argv[1] << " (status " << model.status << ")\n";
        return 1;
    }

    std::vector<express::base> walls = model.instances_by_type("IfcWall"); // subtypes included
    for (const express::entity wall : walls) {
        std::cout << "#" << wall.id() << " " << wall.get_value<std::string>("GlobalId") << " "
                  << wall.get_value("Name", "(no name)") << "\n";
        // The relationships whose RelatedElements hold the wall.
        for (const express::entity& containment : wall.get_inverse("ContainedInStructure")) {
            const express::entity storey = containment.get_value<express::base>("RelatingStructure");
            std::cout << "  in " << storey.get_value("Name", "(no name)") << "\n";
        }
    }

    if (walls.size() >= 2) {
        walls.front().set_attribute_value("Name", "Renamed");
        // References to the removed wall are nulled or pruned everywhere in the model.
        model.remove_entity(walls.back());
    }
    std::ofstream(argv[2]) << model;
    return 0;
}
