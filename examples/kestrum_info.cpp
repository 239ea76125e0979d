#include "kestrum/plugin.h"
#include "kestrum/version.h"

#include <iostream>

namespace {

std::filesystem::path parsing_library_directory() {
    return kestrum::plugin::module_directory(&kestrum_libvorlex_anchor);
}

} // namespace

// Prints the library version and the directories in which the parsing library looks for plug-ins.
int main() {
    std::cout << "kestrum " << KESTRUM_VERSION << "\n";
    kestrum::plugin::manager plugins;
    kestrum::plugin::add_search_paths_or_default(plugins, parsing_library_directory);
    std::cout << "plug-in search path:\n";
    for (const std::filesystem::path& directory : plugins.search_paths()) {
        std::cout << "  " << directory.string() << "\n";
    }
    return 0;
}
