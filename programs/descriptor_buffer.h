#pragma once

// A stream buffer that writes a file in blocks and keeps the system's reason for the first write
// that failed, so that a full disk or a file-size limit is reported as such. A change of locale
// does not flush it.

#include <cerrno>
#include <streambuf>
#include <utility>
#include <vector>

#include <unistd.h>

#include "unique_descriptor.h"

namespace kestrum_programs::impl {

class descriptor_buffer : public std::streambuf {
public:
    // Writes to `descriptor`, which it closes, also when its block cannot be allocated.
    explicit descriptor_buffer(unique_descriptor descriptor) : descriptor_(std::move(descriptor)), block_(1 << 16) {
        setp(block_.data(), block_.data() + block_.size());
    }

    descriptor_buffer(const descriptor_buffer&) = delete;
    descriptor_buffer& operator=(const descriptor_buffer&) = delete;

    // Writes what is left and closes the file; the error of the first write or close that failed,
    // or 0.
    // How many bytes went to the file, and the last of them.
    std::size_t written() const { return written_; }
    char last_written() const { return last_; }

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

} // namespace kestrum_programs::impl
