// A program built against the installed package. Argument: the installed library directory.
#include "kestrum/kernel_errors.h"
#include "kestrum/plugin.h"
#include "kestrum/taxonomy.h"
#include "kestrum/version.h"

#include <boost/dll/shared_library.hpp>

#include <filesystem>
#include <iostream>
#include <type_traits>

// Paths cross the loader's interface as std::filesystem paths only when the package passes this on.
static_assert(std::is_same_v<boost::dll::fs::path, std::filesystem::path>);

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: kestrum_consumer <installed library directory>\n";
        return 2;
    }
    const std::filesystem::path libraries = kestrum::plugin::module_directory(&kestrum_libvorlex_anchor);
    if (!std::filesystem::equivalent(libraries, argv[1])) {
        std::cerr << "parsing library loaded from " << libraries << ", expected " << argv[1] << "\n";
        return 1;
    }
    kestrum::plugin::validate_abi(kestrum::plugin::host_abi(true));
    std::cout << "kestrum " << KESTRUM_VERSION << " from " << libraries.string() << "; "
              << kestrum::not_implemented_error().what() << "; "
              << kestrum::geom::taxonomy::kind_to_string(kestrum::geom::taxonomy::make<kestrum::geom::taxonomy::loop>()->kind())
              << "\n";
    return 0;
}
