#pragma once

// Makes a new store at a folder all or nothing: the store is made in a hidden sibling of the
// folder, closed, put on the disk and moved into place with one rename. At every moment the
// folder is as it was (missing or empty) or holds the whole store; a killed run leaves at most a
// hidden folder ".<name>.importing-<number>" beside it, which no later run minds.

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "file_moves.h"

namespace kestrum_examples {

namespace impl {

// The folder a store for `directory` goes to, symbolic links followed.
inline std::filesystem::path store_place(const std::string& directory) {
    return named_place(std::filesystem::weakly_canonical(std::filesystem::absolute(directory)));
}

inline std::string cannot_create(const std::string& directory, const std::string& reason) {
    return "Cannot create a store at " + directory + ": " + reason;
}

// The made store in its hidden folder, which goes away unless it was moved into place.
struct hidden_store {
    std::filesystem::path path;
    bool moved = false;

    ~hidden_store() {
        if (!moved && !path.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    }
};

} // namespace impl

// Why no new store can be moved into `directory`, or nothing. It must be missing or an empty
// folder, its parent folder writable, and it no mount point (a rename cannot replace one).
inline std::string store_place_problem(const std::string& directory) {
    std::error_code error;
    const std::filesystem::path place = impl::store_place(directory);
    const std::filesystem::file_status status = std::filesystem::status(place, error);
    if (std::filesystem::exists(status)) {
        if (!std::filesystem::is_directory(status)) {
            return directory + " is not a directory";
        }
        const bool empty = std::filesystem::is_empty(place, error);
        if (error) {
            return impl::cannot_create(directory, error.message());
        }
        if (!empty) {
            return directory + " is not empty";
        }
        struct stat own {};
        struct stat parent {};
        if (::stat(place.c_str(), &own) == 0 && ::stat(place.parent_path().c_str(), &parent) == 0 &&
            own.st_dev != parent.st_dev) {
            return impl::cannot_create(directory, "it is a mount point");
        }
    }
    if (::access(place.parent_path().c_str(), W_OK) != 0) {
        return impl::cannot_create(directory, std::generic_category().message(errno));
    }
    return {};
}

// Runs `make`, which makes a store at the folder it is given and closes it, then moves that store
// into `directory`. Throws std::runtime_error "Cannot create a store at <directory>: <reason>"
// when the store cannot be put in place, and leaves `directory` as it was on any failure.
template <typename Make>
void import_whole(const std::string& directory, Make make) {
    std::filesystem::path place;
    impl::hidden_store made;
    try {
        place = impl::store_place(directory);
        made.path = impl::make_hidden_sibling(place, "importing", [](const std::filesystem::path& path) {
            return ::mkdir(path.c_str(), 0777) == 0;
        });
    } catch (const std::system_error& e) {
        throw std::runtime_error(impl::cannot_create(directory, e.code().message()));
    }
    make(made.path.string());
    try {
        for (const auto& entry : std::filesystem::directory_iterator(made.path)) {
            impl::sync(entry.path());
        }
        impl::sync(made.path);
        impl::move_into_place(made.path, place);
        made.moved = true;
    } catch (const std::system_error& e) {
        throw std::runtime_error(impl::cannot_create(directory, e.code().message()));
    }
}

} // namespace kestrum_examples
