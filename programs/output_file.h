#pragma once

// A program's output file, written whole or not at all: made nameless in OUT's folder (so that its
// rights at birth are a new OUT's), then given OUT's rights, linked under a hidden name and renamed
// onto OUT. A process's descriptor, a pipe or a device is written in place. Failures are thrown as
// std::runtime_error "Cannot write <OUT>: <reason>".

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <streambuf>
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
#include "output_place.h"
#include "signal_cleanup.h"

namespace kestrum_programs {
namespace impl {

// Keeps the system's reason for the first write that failed (a full disk, a file-size limit).
class descriptor_buffer : public std::streambuf {
public:
    explicit descriptor_buffer(unique_descriptor descriptor) : descriptor_(std::move(descriptor)), block_(1 << 16) {
        setp(block_.data(), block_.data() + block_.size());
    }

    std::size_t written() const { return written_; }
    char last_written() const { return last_; }

    // The error of the first write or close that failed, or 0.
    int close() {
        drain();
        if (const int closed = descriptor_.reset(); closed != 0 && error_ == 0) {
            error_ = closed;
        }
        return error_;
    }

protected:
    int_type overflow(int_type c) override {
        if (!drain()) {
            return traits_type::eof();
        }
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }

    int sync() override {
        return drain() ? 0 : -1;
    }

private:
    bool drain() {
        for (const char* from = pbase(); error_ == 0 && from < pptr();) {
            const ssize_t written = ::write(descriptor_.get(), from, static_cast<std::size_t>(pptr() - from));
            if (written < 0) {
                error_ = errno == EINTR ? 0 : errno;
            } else if (written > 0) {
                from += written;
                written_ += static_cast<std::size_t>(written);
                last_ = from[-1];
            }
        }
        setp(block_.data(), block_.data() + block_.size());
        return error_ == 0;
    }

    unique_descriptor descriptor_;
    std::vector<char> block_;
    int error_ = 0;
    std::size_t written_ = 0;
    char last_ = '\n';
};

} // namespace impl

class output_file {
public:
    explicit output_file(std::string out) : out_(std::move(out)) {
        guarded([&] { place(); });
    }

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

    // A path would open an in-place OUT anew, losing a descriptor's position and append mode: such
    // an output is made in memory and then written through OUT as a stream.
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
            for (off_t at = 0, read; (read = ::pread(made.get(), block.data(), block.size(), at)) != 0;) {
                if (read < 0 && errno != EINTR) {
                    throw failure(std::generic_category().message(errno));
                }
                stream.write(block.data(), std::max<off_t>(read, 0));
                at += std::max<off_t>(read, 0);
            }
        });
    }

    bool in_place() const { return !made_; }
    bool partly_written() const { return in_place() && written_ != 0; }

    // "\n" when the output went to the standard output and left its last line open.
    std::string line_break_after() const {
        struct stat standard {};
        return in_place_entry_ && last_written_ != '\n' && ::fstat(STDOUT_FILENO, &standard) == 0 &&
                       impl::same_entry(standard, *in_place_entry_)
                   ? "\n"
                   : "";
    }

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

    void commit() {
        prepare();
        guarded([&] {
            if (in_place()) {
                return;
            }
            registered_->rename_onto(place_.name);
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
            // The check that OUT may be written.
            const impl::unique_descriptor old = impl::checked(::openat(
                place_.folder.get(), place_.name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
            replaced_rights_ = impl::access_rights::of(old.get());
        }
        make_output();
    }

    void make_output() {
        const int folder = place_.folder.get();
        if (impl::descriptors_have_paths()) {
            made_ = impl::unique_descriptor(::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
            if (!made_ && errno != EOPNOTSUPP && errno != EISDIR) {
                impl::refuse_making(place_, "file", errno);
            }
        }
        if (!made_) {
            name_hidden([&](const std::string& hidden) {
                made_ = impl::unique_descriptor(
                    ::openat(folder, hidden.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
                return bool(made_);
            });
            if (!made_) {
                impl::refuse_making(place_, "file", errno);
            }
        }
        new_rights_ = impl::access_rights::of(made_.get());
        new_rights_->owner.reset();
        impl::check(::fchmod(made_.get(), 0600));
    }

    template <typename Make>
    void name_hidden(Make make) {
        const std::string hidden = impl::make_hidden(place_.name, ".kestrum-", make);
        if (!hidden.empty()) {
            registered_.emplace(place_.folder.get(), hidden);
            hidden_ = hidden;
        }
    }

    void link_nameless() {
        const int folder = place_.folder.get();
        name_hidden([&](const std::string& hidden) {
            return ::linkat(made_.get(), "", folder, hidden.c_str(), AT_EMPTY_PATH) == 0 ||
                   ((errno == EPERM || errno == ENOENT) &&
                    ::linkat(AT_FDCWD, impl::descriptor_path(made_.get()).c_str(), folder, hidden.c_str(),
                             AT_SYMLINK_FOLLOW) == 0);
        });
        if (hidden_.empty()) {
            impl::throw_system_error(errno);
        }
    }

    impl::unique_descriptor open_file() const {
        if (const int own = place_.process_descriptor ? place_.process_descriptor.get() : made_.get(); own >= 0) {
            return impl::checked(::fcntl(own, F_DUPFD_CLOEXEC, 0));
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
        impl::guarded(step, [this](const std::string& reason) { return failure(reason); });
    }

    std::runtime_error failure(const std::string& reason) const {
        return std::runtime_error("Cannot write " + out_ + ": " + reason);
    }

    std::string out_;
    impl::place place_;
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
