#pragma once

// A program's output file, written whole or not at all. Where OUT is a regular file or missing, the
// output is made nameless in OUT's folder (O_TMPFILE), so that its rights at birth are exactly what
// `touch` would give there; once all of it is written and the program, having found that its run
// went well, prepares it, it gets the rights OUT had at the start (or, if OUT is gone or was new,
// those it was born with), is synced, linked under a hidden name, and takes OUT's place with one
// rename when committed. An output that is not committed vanishes with the object, and OUT stays as
// it was, whatever fails. Where the system makes no nameless files, the output is a private hidden
// file ".<name>.kestrum-<16 hexadecimal digits>" from the start. A process's open descriptor
// (/dev/stdout), a pipe or a device is written in place as the output streams: it cannot be held
// back. The place is decided when the object is made, so that a program finds out before its work
// whether OUT can be written. Every failure is thrown as std::runtime_error "Cannot write <OUT>:
// <reason>", the reason being the failed call's own or the text of what the writer threw.

#include <cerrno>
#include <exception>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "access_rights.h"
#include "descriptor_buffer.h"
#include "output_place.h"
#include "signal_cleanup.h"
#include "unique_descriptor.h"

namespace kestrum_programs {

class output_file {
public:
    explicit output_file(std::string out) : out_(std::move(out)) {
        guarded([&] { place(); });
    }

    // Opens the output as a stream for `write`, then closes it. A write that failed is thrown with
    // the system's reason, in place of whatever `write` threw after it.
    template <typename Write>
    void write_stream(Write write) {
        std::exception_ptr thrown;
        int error = 0;
        bool failed = false;
        guarded([&] {
            impl::descriptor_buffer buffer(open_file());
            std::ostream stream(&buffer);
            try {
                write(stream);
            } catch (...) {
                thrown = std::current_exception();
            }
            error = buffer.close();
            written_ = buffer.written();
            last_written_ = buffer.last_written();
            failed = error != 0 || !stream;
        });
        if (failed) {
            throw failure(error != 0 ? std::generic_category().message(error) : "the output stream failed");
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
        if (!in_place()) {
            guarded([&] { write(hidden_.empty() ? impl::descriptor_path(made_.get()) : place_.folder_text + "/" + hidden_); });
            return;
        }
        impl::unique_descriptor made;
        guarded([&] {
            made = impl::checked(::memfd_create("kestrum-output", MFD_CLOEXEC));
            write(impl::descriptor_path(made.get()));
        });
        write_stream([&](std::ostream& stream) {
            std::vector<char> block(1 << 16);
            for (off_t at = 0;;) {
                const ssize_t read = ::pread(made.get(), block.data(), block.size(), at);
                if (read == 0) {
                    return;
                }
                if (read < 0 && errno != EINTR) {
                    throw failure(std::generic_category().message(errno));
                }
                if (read > 0) {
                    stream.write(block.data(), read);
                    at += read;
                }
            }
        });
    }

    bool in_place() const { return !made_; }

    // Whether an output written in place got some of its bytes.
    bool partly_written() const { return in_place() && written_ != 0; }

    // "\n" when the output went to the standard output and left its last line open, so that what is
    // printed there next starts on a line of its own; else nothing.
    std::string line_break_after() const {
        struct stat standard {};
        return in_place_entry_ && last_written_ != '\n' && ::fstat(STDOUT_FILENO, &standard) == 0 &&
                       impl::same_entry(standard, *in_place_entry_)
                   ? "\n"
                   : "";
    }

    // Gives the written output its final rights, puts it on the disk and names it, so that `commit`
    // has only the move left.
    void prepare() {
        guarded([&] {
            if (in_place() || prepared_) {
                return;
            }
            struct stat now {};
            const bool there = ::fstatat(place_.folder.get(), place_.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0;
            (there && replaced_rights_ ? *replaced_rights_ : *new_rights_).give_to(made_.get());
            impl::check(::fsync(made_.get()));
            if (hidden_.empty()) {
                link_nameless();
            }
            prepared_ = true;
        });
    }

    // Puts the written output in OUT's place.
    void commit() {
        prepare();
        guarded([&] {
            if (in_place()) {
                return;
            }
            registered_->move_into_place([&] {
                impl::check(::renameat(place_.folder.get(), hidden_.c_str(), place_.folder.get(), place_.name.c_str()));
            });
            impl::sync_folder(place_.folder.get());
        });
    }

private:
    void place() {
        place_ = impl::find_place(out_, entry_kind::file);
        if (place_.process_descriptor) {
            in_place_entry_ = impl::status_of(place_.process_descriptor.get());
            return;
        }
        if (place_.found && S_ISSOCK(place_.found->st_mode)) {
            impl::throw_system_error(ENXIO);
        }
        if (place_.found && !S_ISREG(place_.found->st_mode)) {
            in_place_entry_ = place_.found;
            return;
        }
        impl::check_replaceable(place_, entry_kind::file);
        if (place_.found) {
            // The check that OUT may be written, and the descriptor its rights are read through.
            const impl::unique_descriptor old = impl::checked(::openat(
                place_.folder.get(), place_.name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
            replaced_rights_ = impl::access_rights::of(old.get());
        }
        make_output();
    }

    // Makes the output, nameless where the system can; its rights at birth are a new OUT's.
    void make_output() {
        const int folder = place_.folder.get();
        if (impl::descriptors_have_paths()) {
            made_ = impl::unique_descriptor(::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
            if (!made_ && errno != EOPNOTSUPP && errno != EISDIR) {
                refuse_making(errno);
            }
        }
        if (!made_) {
            std::string digits;
            const std::string hidden = impl::hidden_name(place_.name, ".kestrum-", digits);
            made_ = impl::unique_descriptor(
                ::openat(folder, hidden.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
            if (!made_) {
                refuse_making(errno);
            }
            registered_.emplace(folder, hidden);
            hidden_ = hidden;
        }
        new_rights_ = impl::access_rights::of(made_.get()).without_owner();
        impl::check(::fchmod(made_.get(), 0600));
    }

    [[noreturn]] void refuse_making(int error) const {
        throw impl::place_refused("cannot make the new file beside it, in the folder " + place_.folder_text + ": " +
                                  std::generic_category().message(error));
    }

    // Gives the nameless output a hidden name beside OUT.
    void link_nameless() {
        const int folder = place_.folder.get();
        for (int attempt = 0; attempt < 8; ++attempt) {
            std::string digits;
            const std::string hidden = impl::hidden_name(place_.name, ".kestrum-", digits);
            if (::linkat(made_.get(), "", folder, hidden.c_str(), AT_EMPTY_PATH) == 0 ||
                ((errno == EPERM || errno == ENOENT) &&
                 ::linkat(AT_FDCWD, impl::descriptor_path(made_.get()).c_str(), folder, hidden.c_str(),
                          AT_SYMLINK_FOLLOW) == 0)) {
                registered_.emplace(folder, hidden);
                hidden_ = hidden;
                return;
            }
            if (errno != EEXIST) {
                impl::throw_system_error(errno);
            }
        }
        impl::throw_system_error(EEXIST);
    }

    // Opens the output for writing: the output made, a process's descriptor at its own position and
    // in its own mode, or the pipe or device found at the start (and only that).
    impl::unique_descriptor open_file() const {
        if (place_.process_descriptor) {
            return impl::checked(::fcntl(place_.process_descriptor.get(), F_DUPFD_CLOEXEC, 0));
        }
        if (made_) {
            return impl::checked(::fcntl(made_.get(), F_DUPFD_CLOEXEC, 0));
        }
        impl::unique_descriptor opened(
            ::openat(place_.folder.get(), place_.name.c_str(), O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
        if (!opened && errno != ELOOP) {
            impl::throw_system_error(errno);
        }
        const struct stat now = opened ? impl::status_of(opened.get()) : *place_.found;
        if (!opened || !impl::same_entry(now, *place_.found) || ((now.st_mode ^ place_.found->st_mode) & S_IFMT) != 0) {
            throw impl::place_refused("it changed during the run");
        }
        return opened;
    }

    template <typename Step>
    void guarded(Step step) {
        try {
            step();
        } catch (const std::exception& e) {
            throw failure(impl::reason_of(e));
        }
    }

    std::runtime_error failure(const std::string& reason) const {
        return std::runtime_error("Cannot write " + out_ + ": " + reason);
    }

    std::string out_;
    impl::place place_;
    // The output while it is made (none when written in place), its hidden name once it has one,
    // and the rights it takes.
    impl::unique_descriptor made_;
    std::string hidden_;
    std::optional<impl::access_rights> replaced_rights_;
    std::optional<impl::access_rights> new_rights_;
    std::optional<struct stat> in_place_entry_;
    std::size_t written_ = 0;
    char last_written_ = '\n';
    bool prepared_ = false;
    // Last, so that it goes first, while the folder is still open.
    std::optional<impl::registered_entry> registered_;
};

} // namespace kestrum_programs
