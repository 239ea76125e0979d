#pragma once

// A program's output file, written whole or not at all: the output goes into a new hidden file
// beside OUT, which takes OUT's place with one rename only once all of it is written and on the
// disk, with the permissions of the OUT it replaces. Until then OUT stays as it was, whatever
// fails, and a killed run leaves at most the hidden file. For a symbolic link the hidden file is
// made beside the file the link leads to. What is no place in a folder (a pipe, a device, a name
// such as /dev/stdout that stands for an open stream) is written in place. Every failure is
// thrown as std::runtime_error "Cannot write <OUT>: <reason>".

#include <cerrno>
#include <exception>
#include <filesystem>
#include <iterator>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "descriptor_buffer.h"
#include "file_moves.h"

namespace kestrum_examples {

class whole_output {
public:
    explicit whole_output(std::string out) : out_(std::move(out)) {
        try {
            if (!written_in_place(out_)) {
                place_ = followed_links(out_);
                hidden_ = make_hidden_file(place_);
            }
        } catch (const std::system_error& e) {
            throw failure(e.code().message());
        }
    }

    ~whole_output() {
        if (!hidden_.empty() && !committed_) {
            ::unlink(hidden_.c_str());
        }
    }

    whole_output(const whole_output&) = delete;
    whole_output& operator=(const whole_output&) = delete;

    // Opens the output as a stream for `write`, then closes and commits it. A write that failed is
    // thrown with the system's reason, in place of whatever `write` threw after it.
    template <typename Write>
    void write_stream(Write write) {
        std::exception_ptr thrown;
        int error = 0;
        bool failed = false;
        try {
            impl::descriptor_buffer buffer(path());
            std::ostream stream(&buffer);
            try {
                write(stream);
            } catch (...) {
                thrown = std::current_exception();
            }
            error = buffer.close();
            failed = error != 0 || !stream;
        } catch (const std::system_error& e) {
            throw failure(e.code().message());
        }
        if (failed) {
            throw failure(error != 0 ? std::generic_category().message(error) : "the output stream failed");
        }
        if (thrown) {
            std::rethrow_exception(thrown);
        }
        commit();
    }

    // Runs `write`, which writes the whole output to the file at the path it is given and closes
    // it, throwing when that fails; then commits the output. A writer with a stream of its own
    // says only that it failed: the system's reason is the error its last failed call left.
    template <typename Write>
    void write_file(Write write) {
        errno = 0;
        try {
            write(path());
        } catch (const std::exception& e) {
            throw failure(errno != 0 ? std::generic_category().message(errno) : e.what());
        }
        commit();
    }

private:
    // Where the output is written first.
    std::string path() const {
        return hidden_.empty() ? out_ : hidden_.string();
    }

    // Puts the written hidden file in OUT's place.
    void commit() {
        if (hidden_.empty()) {
            return;
        }
        try {
            impl::sync(hidden_);
            impl::move_into_place(hidden_, place_);
            committed_ = true;
        } catch (const std::system_error& e) {
            throw failure(e.code().message());
        }
    }

    std::runtime_error failure(const std::string& reason) const {
        return std::runtime_error("Cannot write " + out_ + ": " + reason);
    }

    // Names under /dev and /proc stand for open streams and devices, not for places in a folder;
    // so does anything that exists and is no regular file.
    static bool written_in_place(const std::string& out) {
        const std::filesystem::path place = impl::named_place(out);
        const auto top = std::next(place.begin());
        if (top != place.end() && (*top == "dev" || *top == "proc")) {
            return true;
        }
        struct stat status {};
        return ::stat(out.c_str(), &status) == 0 && !S_ISREG(status.st_mode);
    }

    // The place OUT names once its symbolic links are followed (to a file that may not exist yet).
    static std::filesystem::path followed_links(const std::string& out) {
        constexpr int most_links = 40;
        std::filesystem::path place = impl::named_place(out);
        for (int links = 0; std::filesystem::is_symlink(place); ++links) {
            if (links == most_links) {
                throw std::system_error(ELOOP, std::generic_category());
            }
            place = impl::named_place(place.parent_path() / std::filesystem::read_symlink(place));
        }
        return place;
    }

    // A new empty file beside `place` with the permissions of the file at `place`, or those a new
    // file gets when there is none. A file that may not be written is not replaced either.
    static std::filesystem::path make_hidden_file(const std::filesystem::path& place) {
        struct stat existing {};
        const bool replaces = ::stat(place.c_str(), &existing) == 0;
        if (replaces && ::access(place.c_str(), W_OK) != 0) {
            impl::throw_system_error();
        }
        return impl::make_hidden_sibling(place, "writing", [&](const std::filesystem::path& sibling) {
            const int descriptor = ::open(sibling.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (descriptor < 0) {
                return false;
            }
            const bool made = !replaces || ::fchmod(descriptor, existing.st_mode & 07777) == 0;
            const int error = errno;
            ::close(descriptor);
            if (!made) {
                ::unlink(sibling.c_str());
                errno = error;
            }
            return made;
        });
    }

    std::string out_;
    // The regular file OUT names, and the hidden file beside it; both empty when OUT is written in
    // place.
    std::filesystem::path place_;
    std::filesystem::path hidden_;
    bool committed_ = false;
};

} // namespace kestrum_examples
