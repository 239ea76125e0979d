#pragma once

#include <string>

#include "kestrum/file.h"

namespace kestrum_examples {

// What a program says about an input path that is a folder holding no store, or nothing: the
// library reads such a path as nothing to read and logs no message of its own.
inline std::string directory_without_store(const std::string& path) {
    return kestrum::guess_file_type(path) == kestrum::filetype::unsupported_directory
               ? path + " is a directory that holds no store"
               : std::string();
}

} // namespace kestrum_examples
