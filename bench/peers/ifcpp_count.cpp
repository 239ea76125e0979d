// ifcpp_count FILE
//
// Reads FILE into memory and loads it completely with IFC++ (the Debian package
// libifcplusplus-dev), then prints the number of entities the model holds and the seconds the
// reading and loading took, in the two lines
//
//   instances: <number of data-section instances>
//   load_s: <seconds>
//
// bench/peers.sh uses it as a black box to compare reading speed. The file is handed over as text:
// the package's load-from-path entry point returned an empty model for every path tried here. The
// exit code is 0 when the load returned and 1 when the file could not be read or the load threw.
#include <chrono>
#include <cstddef>
#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include <ifcpp/model/BuildingModel.h>
#include <ifcpp/reader/ReaderSTEP.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: ifcpp_count FILE\n";
        return 2;
    }
    try {
        const auto start = std::chrono::steady_clock::now();
        std::ifstream in(argv[1], std::ios::binary | std::ios::ate);
        std::string content(in ? static_cast<std::size_t>(in.tellg()) : 0, '\0');
        if (!in || !in.seekg(0).read(content.data(), static_cast<std::streamsize>(content.size()))) {
            std::cerr << "ifcpp_count: cannot read " << argv[1] << '\n';
            return 1;
        }
        auto model = std::make_shared<BuildingModel>();
        ReaderSTEP reader;
        reader.loadModelFromString(content, model);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        std::cout << "instances: " << model->getMapIfcEntities().size() << "\nload_s: " << took.count() << '\n';
    } catch (const std::exception& e) {
        std::cerr << "ifcpp_count: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
