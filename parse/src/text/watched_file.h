#pragma once

// The file a model reads, opened once and shared by every reader of that model, with what it was
// when opened. A model's text is read at different times (a whole buffer on several threads, pages
// as a parse needs them, instances on first use), so a file that another process rewrites in the
// meantime would give a model that never existed. Every reader therefore compares the file with
// what the open saw after each stretch it reads, and a change, once seen, refuses all later reads.

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace kestrum {

class logger;

namespace impl {

// The file changed while it was read. The text is not at fault, so the parsers let it pass as it is
// instead of reporting it as damage.
class file_changed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class watched_file {
public:
    // Opens `path` for reading; throws std::runtime_error "Failed to open file "<path>": <reason>"
    // when it cannot be opened or is a directory, and "Failed to determine file size" when it has
    // no end to seek to.
    explicit watched_file(const std::string& path);
    ~watched_file();
    watched_file(const watched_file&) = delete;
    watched_file& operator=(const watched_file&) = delete;

    // Read with pread only, so that readers on several threads share it without a shared offset.
    int descriptor() const { return descriptor_; }
    std::uint64_t size() const { return size_; }

    // Whether the open file is as the open saw it: its device, inode, size and modification and
    // change times. A new change time alone is no change when the file's link count changed too:
    // a file replaced by a rename, or removed, stays what it was for this descriptor. Once a change
    // is seen, the answer stays false. One fstat.
    bool unchanged() const;
    // Throws file_changed unless unchanged().
    void check() const;
    // Throws file_changed when a change has been seen already; looks at nothing.
    void refuse_if_changed() const;
    // Logs the change as an Error the first time it is asked to, and never again.
    void report_change(logger& log) const;

private:
    [[noreturn]] void throw_changed() const;
    // What a change is reported and thrown as.
    std::string change_text() const;

    const std::string path_;
    int descriptor_ = -1;
    std::uint64_t size_ = 0;
    struct stat at_open_ {};
    mutable std::atomic<bool> changed_{false};
    mutable std::atomic<bool> reported_{false};
};

} // namespace impl
} // namespace kestrum
