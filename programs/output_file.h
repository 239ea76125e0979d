#pragma once

// A program's output file, written whole or not at all: made nameless in OUT's folder (so that its rights
// at birth are a new OUT's), then given OUT's rights, linked under a hidden name and renamed onto OUT. A
// process's descriptor, a pipe or a device is written in place. Failures are "Cannot write <OUT>: <reason>".

#include <cerrno>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "access_rights.h"
#include "output_place.h"
#include "registered_entry.h"

namespace kestrum_programs {
namespace impl {

// Writes what it is given at once (the model's writer hands over large blocks), keeping the
// system's reason for the first write that failed (a full disk, a file-size limit). A write that
// takes nothing of a block (a faulty FUSE server) fails as an I/O error, never asked again for ever.
class descriptor_buffer : public std::streambuf {
public:
    explicit descriptor_buffer(int descriptor) : descriptor_(descriptor) {}

    int error = 0;
    std::size_t written = 0;
    char last_written = '\n';

protected:
    std::streamsize xsputn(const char* text, std::streamsize size) override {
        for (const char* from = text; error == 0 && from < text + size;) {
            if (const ssize_t done = ::write(descriptor_, from, static_cast<std::size_t>(text + size - from)); done > 0) {
                from += done;
                written += static_cast<std::size_t>(done);
                last_written = from[-1];
            } else if (done == 0 || errno != EINTR) {
                error = done == 0 ? EIO : errno;
            }
        }
        return error == 0 ? size : 0;
    }

    int_type overflow(int_type c) override {
        const char one = traits_type::to_char_type(c);
        return traits_type::eq_int_type(c, traits_type::eof()) || xsputn(&one, 1) == 1 ? traits_type::not_eof(c)
                                                                                      : traits_type::eof();
    }

private:
    int descriptor_;
};

} // namespace impl

// "the run logged N errors", the reason a run's outputs are not moved into place.
inline std::string run_logged(std::size_t errors) {
    return "the run logged " + std::to_string(errors) + (errors == 1 ? " error" : " errors");
}

class output_file {
public:
    explicit output_file(std::string out) : out_(std::move(out)) {
        guarded([&] { place(); });
    }

    template <typename Write>
    void write_stream(Write write) {
        guarded([&] {
            impl::unique_descriptor descriptor = open_file();
            buffer_ = impl::descriptor_buffer(descriptor.get());
            std::ostream stream(&buffer_);
            write(stream);
            const int error = buffer_.error != 0 ? buffer_.error : descriptor.reset();
            impl::fail_if(error != 0, error);
            if (!stream) {
                throw std::runtime_error("the output stream failed");
            }
        });
    }

    // A path would open an in-place OUT anew, losing a descriptor's position and append mode: such
    // an output is made in memory and then written through OUT as a stream.
    template <typename Write>
    void write_file(Write write) {
        impl::unique_descriptor copy;
        guarded([&] {
            copy = in_place() ? impl::checked(::memfd_create("kestrum-output", MFD_CLOEXEC)) : open_file();
            write(impl::descriptor_path(copy.get()));
        });
        if (in_place()) {
            write_stream([&](std::ostream& stream) {
                std::vector<char> block(1 << 16);
                for (off_t at = 0, read; (read = ::pread(copy.get(), block.data(), block.size(), at)) != 0; at += read) {
                    impl::fail_if(read < 0, errno);
                    stream.write(block.data(), read);
                }
            });
        }
    }

    bool in_place() const { return !made_; }
    bool partly_written() const { return in_place() && buffer_.written != 0; }

    // "\n" when the output went to the standard output and left its last line open.
    std::string line_break_after() const {
        if (!in_place() || buffer_.last_written == '\n') {
            return "";
        }
        struct stat standard {};
        const struct stat out = place_.found ? *place_.found : impl::status_of(written_through_.get());
        return ::fstat(STDOUT_FILENO, &standard) == 0 && impl::same_entry(standard, out) ? "\n" : "";
    }

    void prepare() {
        guarded([&] {
            if (in_place() || prepared_) {
                return;
            }
            struct stat now {};
            const bool replaced =
                replaced_rights_ && ::fstatat(place_.folder.get(), place_.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0;
            (replaced ? *replaced_rights_ : *new_rights_).give_to(made_.get());
            impl::check(::fsync(made_.get()));
            if (!registered_) {
                registered_.emplace(place_, ".kestrum-", "file", [&](const std::string& hidden) {
                    return ::linkat(AT_FDCWD, impl::descriptor_path(made_.get()).c_str(), place_.folder.get(),
                                    hidden.c_str(), AT_SYMLINK_FOLLOW) == 0;
                });
            }
            prepared_ = true;
        });
    }

    // OUT is replaced only after a run that met no error, `errors` counting those met while writing: the
    // output is prepared then, else refused (one written in place is there already). Why not, or nothing.
    std::string prepare_after(std::size_t errors) {
        if (errors != 0) {
            return in_place() ? "" : out_ + " not written: " + run_logged(errors);
        }
        try {
            prepare();
        } catch (const std::exception& e) {
            return e.what();
        }
        return {};
    }

    void commit() {
        prepare();
        if (!in_place()) {
            guarded([&] {
                registered_->rename_onto(place_.name);
                // Another user who may write the folder can put a link in place of the hidden name.
                if (!impl::same_entry(impl::status_of(place_.folder.get(), place_.name.c_str()),
                                      impl::status_of(made_.get()))) {
                    throw std::runtime_error("the rename put another entry in place of the run's file");
                }
            });
        }
    }

private:
    void place() {
        place_ = impl::find_place(out_, entry_kind::file);
        written_through_ = std::move(place_.callers_descriptor);
        const bool in_place = written_through_ || (place_.found && !S_ISREG(place_.found->st_mode));
        const int folder = place_.folder.get();
        if (place_.found) {
            // Opened as the shell's `>` opens it, not emptied: the kernel decides, by its protected_*
            // rules in a sticky folder too (for an open that may create). An OUT written in place is
            // written through it, so no reader sees an end; a FIFO with no reader yet later.
            impl::unique_descriptor opened = open_found(((impl::status_of(folder).st_mode & S_ISVTX) != 0 ? O_CREAT : 0) |
                                                        (S_ISFIFO(place_.found->st_mode) ? O_NONBLOCK : 0));
            if (!in_place) {
                replaced_rights_ = impl::access_rights::of(opened.get());
            } else if (opened) {
                impl::check(::fcntl(opened.get(), F_SETFL, 0));
                written_through_ = std::move(opened);
            }
        }
        if (in_place) {
            return;
        }
        impl::check_replaceable(place_, entry_kind::file);
        // Nameless where the file system allows it and its name can be linked later, through the
        // descriptor's path; else hidden from the start, and then private at birth when it replaces
        // OUT: a reader who opened it before the change of mode would keep reading it.
        if (::access("/proc/self/fd", X_OK) == 0) {
            made_ = impl::unique_descriptor(::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
        }
        if (!made_) {
            const mode_t mode = place_.found ? 0600 : 0666;
            registered_.emplace(place_, ".kestrum-", "file", [&](const std::string& hidden) {
                made_ = impl::unique_descriptor(
                    ::openat(folder, hidden.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
                return bool(made_);
            });
        }
        new_rights_ = impl::access_rights::of(made_.get());
        if (::fchmod(made_.get(), 0600) != 0) {
            impl::fail_if(errno != EPERM || new_rights_->user == ::geteuid(), errno);
            throw impl::given_another_owner(place_, "file");
        }
    }

    // A FIFO that had no reader yet is opened again, waiting for one.
    impl::unique_descriptor open_file() const {
        const int own = written_through_ ? written_through_.get() : made_.get();
        return own >= 0 ? impl::checked(::fcntl(own, F_DUPFD_CLOEXEC, 0)) : open_found(0);
    }

    // The entry placement found, opened for writing: another entry (its number may be reused, not its
    // mode), or none, "changed during the run"; one the open made (O_CREAT, mode 0), which only its
    // owner may move in the sticky folder, removed. A FIFO opened without waiting may have no reader yet.
    impl::unique_descriptor open_found(int flags) const {
        const int folder = place_.folder.get();
        impl::unique_descriptor opened(
            ::openat(folder, place_.name.c_str(), flags | O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0));
        const int error = errno;
        const struct stat now = opened ? impl::status_of(opened.get()) : *place_.found;
        struct stat named {};
        if (opened ? !impl::same_entry(now, *place_.found) || now.st_mode != place_.found->st_mode
                   : error == ENOENT || error == ELOOP) {
            if (opened && (now.st_mode & 07777) == 0 && now.st_size == 0 && now.st_uid == ::geteuid() &&
                ::fstatat(folder, place_.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && impl::same_entry(named, now)) {
                ::unlinkat(folder, place_.name.c_str(), 0);
            }
            throw std::runtime_error("it changed during the run");
        }
        impl::fail_if(!opened && (error != ENXIO || (flags & O_NONBLOCK) == 0), error);
        return opened;
    }

    template <typename Step>
    void guarded(Step step) {
        impl::guarded(step, [this](const std::string& reason) { return "Cannot write " + out_ + ": " + reason; });
    }

    std::string out_;
    impl::place place_;
    // The caller's descriptor, a pipe or a device an OUT written in place goes through.
    impl::unique_descriptor written_through_;
    impl::unique_descriptor made_;
    std::optional<impl::access_rights> replaced_rights_;
    std::optional<impl::access_rights> new_rights_;
    impl::descriptor_buffer buffer_{-1};
    bool prepared_ = false;
    // Last, so that it goes first, while the folder is still open.
    std::optional<impl::registered_entry> registered_;
};

} // namespace kestrum_programs
