#pragma once

#include "support/temp_directory.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

namespace kestrum::test {

// The path of a model written by ../shared/tools/gen_ifc.py with `arguments` besides the output
// path ("--mb 5", "--mb 0.3 --schema IFC4"), made once per test program in a folder that lives as
// long as the program; empty when the generator cannot run.
inline const std::string& generated_model(const std::string& arguments) {
    static const temp_directory folder;
    static std::map<std::string, std::string> made;
    const auto [at, fresh] = made.try_emplace(arguments);
    if (fresh) {
        const std::filesystem::path generator = std::filesystem::path(KESTRUM_SHARED_DIR) / "tools/gen_ifc.py";
        const std::filesystem::path out = folder.path() / ("generated-" + std::to_string(made.size()) + ".ifc");
        const std::string command = "python3 '" + generator.string() + "' " + arguments + " '" + out.string() +
                                    "' >/dev/null 2>&1";
        if (std::system(command.c_str()) == 0) {
            at->second = out.string();
        }
    }
    return at->second;
}

} // namespace kestrum::test
