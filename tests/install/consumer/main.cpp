// A program built against the installed package. Arguments: the installed library directory and,
// optionally, an IFC4X3_ADD2 file to open with the installed schema plug-ins.
#include "kestrum/file.h"
#include "kestrum/kernel_errors.h"
#include "kestrum/logger.h"
#include "kestrum/plugin.h"
#include "kestrum/schema.h"
#include "kestrum/taxonomy.h"
#include "kestrum/variant_array.h"
#include "kestrum/version.h"

#include <boost/dll/shared_library.hpp>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <type_traits>

// Paths cross the loader's interface as std::filesystem paths only when the package passes this on.
static_assert(std::is_same_v<boost::dll::fs::path, std::filesystem::path>);

namespace {

// Rows are read and written with their typed access, and a read of the wrong kind is caught by name.
bool rows_work() {
    variant_array row(2);
    row.set(0, 42LL);
    const std::string text = "text";
    row.set(1, text);
    if (row.get<long long>(0) != 42 || row.get<std::string>(1) != "text") {
        return false;
    }
    try {
        (void)row.get<double>(0);
    } catch (const kestrum::impl::storage_type_mismatch& e) {
        return std::strcmp(e.what(), "Requested type real does not match actual type int") == 0;
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::cerr << "usage: kestrum_consumer <installed library directory> [IFC4X3_ADD2 file]\n";
        return 2;
    }
    const std::filesystem::path libraries = kestrum::plugin::module_directory(&kestrum_libvorlex_anchor);
    if (!std::filesystem::equivalent(libraries, argv[1])) {
        std::cerr << "parsing library loaded from " << libraries << ", expected " << argv[1] << "\n";
        return 1;
    }
    kestrum::plugin::validate_abi(kestrum::plugin::host_abi(true));
    if (!rows_work()) {
        std::cerr << "typed row access failed\n";
        return 1;
    }
    std::cout << "kestrum " << KESTRUM_VERSION << " from " << libraries.string() << "; "
              << kestrum::not_implemented_error().what() << "; "
              << kestrum::geom::taxonomy::kind_to_string(kestrum::geom::taxonomy::make<kestrum::geom::taxonomy::loop>()->kind())
              << "\n";
    if (argc == 3) {
        // No set-up: the schema plug-in is found beside the installed libraries.
        kestrum::logger log;
        kestrum::file model(argv[2], kestrum::filetype::guess, false, log);
        if (model.status != 0 || model.schema()->name() != "IFC4X3_ADD2" ||
            model.instances_by_type("IfcProduct").empty()) {
            std::cerr << argv[2] << " did not open: status " << model.status << "\n";
            return 1;
        }
        std::cout << argv[2] << ": " << model.instances_by_type("IfcProduct").size() << " products\n";
    }
    return 0;
}
