#pragma once

// A program's output file, written whole or not at all, placed as output_place.h describes: the
// output goes into a private hidden file beside OUT, which takes OUT's place with one rename only
// once all of it is written and the program commits it, having found that its run went well. An
// output that is not committed is removed with the object, and OUT stays as it was, whatever
// fails. A pipe, a device or an open descriptor of the process (/dev/stdout) is written in place
// as the output streams: it cannot be held back. The place is decided (and the hidden file made)
// when the object is made, so that a program can find out before its work whether OUT can be
// written; a pipe or a device is opened only to write. Every failure is thrown as
// std::runtime_error "Cannot write <OUT>: <reason>", the reason being the failed call's own or the
// text of what the writer threw.

#include <cerrno>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include "descriptor_buffer.h"
#include "output_place.h"
#include "unique_descriptor.h"

namespace kestrum_examples {

class whole_output {
public:
    explicit whole_output(std::string out) : out_(std::move(out)), place_(placed(out_)) {}

    // Opens the output as a stream for `write`, then closes it. A write that failed is thrown with
    // the system's reason, in place of whatever `write` threw after it.
    template <typename Write>
    void write_stream(Write write) {
        std::exception_ptr thrown;
        int error = 0;
        bool failed = false;
        guarded([&] {
            impl::descriptor_buffer buffer(place_->open_file());
            std::ostream stream(&buffer);
            try {
                write(stream);
            } catch (...) {
                thrown = std::current_exception();
            }
            error = buffer.close();
            failed = error != 0 || !stream;
        });
        if (failed) {
            throw failure(out_, error != 0 ? std::generic_category().message(error) : "the output stream failed");
        }
        if (thrown) {
            std::rethrow_exception(thrown);
        }
    }

    // Runs `write`, which writes the whole output to the file at the path it is given and closes
    // it, throwing when that fails. An output written in place is first made in memory and then
    // written through OUT, as a stream is: a path that reached OUT would open it anew, losing a
    // descriptor's position and append mode, and emptying the file behind it.
    template <typename Write>
    void write_file(Write write) {
        if (!place_->in_place()) {
            guarded([&] { write(place_->making_path().string()); });
            return;
        }
        impl::unique_descriptor made;
        guarded([&] {
            made = impl::checked(::memfd_create("kestrum-output", MFD_CLOEXEC));
            write("/proc/self/fd/" + std::to_string(made.get()));
        });
        write_stream([&](std::ostream& stream) {
            std::vector<char> block(1 << 16);
            for (off_t at = 0;;) {
                const ssize_t read = ::pread(made.get(), block.data(), block.size(), at);
                if (read == 0) {
                    return;
                }
                if (read < 0 && errno != EINTR) {
                    throw failure(out_, std::generic_category().message(errno));
                }
                if (read > 0) {
                    stream.write(block.data(), read);
                    at += read;
                }
            }
        });
    }

    bool in_place() const { return place_->in_place(); }

    // Gives the written output its final attributes and puts it on the disk, so that `commit` has
    // only the move left.
    void prepare() {
        guarded([&] { place_->prepare(); });
    }

    // Puts the written output in OUT's place.
    void commit() {
        guarded([&] { place_->commit(); });
    }

private:
    static std::unique_ptr<output_place> placed(const std::string& out) {
        try {
            return std::make_unique<output_place>(out, entry_kind::file);
        } catch (const std::exception& e) {
            throw failure(out, impl::reason_of(e));
        }
    }

    template <typename Step>
    void guarded(Step step) {
        try {
            step();
        } catch (const std::exception& e) {
            throw failure(out_, impl::reason_of(e));
        }
    }

    static std::runtime_error failure(const std::string& out, const std::string& reason) {
        return std::runtime_error("Cannot write " + out + ": " + reason);
    }

    std::string out_;
    std::unique_ptr<output_place> place_;
};

} // namespace kestrum_examples
