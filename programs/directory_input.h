#pragma once

#include <string>

#include <sys/stat.h>

#include "kestrum/file.h"

namespace kestrum_programs {

// What a program says about an input path that it does not hand to the library to read, or nothing: a folder that holds
// no store (the library reads it as nothing to read and logs nothing) and an entry that is no regular file (a device or
// a pipe, whose size says nothing of what it holds). A path that does not exist is left to the library, which says so.
inline std::string input_problem(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || S_ISREG(status.st_mode)) {
        return {};
    }
    if (S_ISDIR(status.st_mode)) {
        return kestrum::guess_file_type(path) == kestrum::filetype::unsupported_directory
                   ? path + " is a directory that holds no store"
                   : std::string();
    }
    const char* kind = S_ISCHR(status.st_mode)    ? " but a character device"
                       : S_ISBLK(status.st_mode)  ? " but a block device"
                       : S_ISFIFO(status.st_mode) ? " but a pipe"
                       : S_ISSOCK(status.st_mode) ? " but a socket"
                                                  : "";
    return path + " is not a regular file" + kind;
}

} // namespace kestrum_programs
