#pragma once

// Diagnostics of reading done on another thread, kept so that they can be written afterwards in
// the order one thread reading the whole input would have written them; or of reading done under a
// lock, kept so that they can be written once the lock is let go.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kestrum/express.h"
#include "kestrum/logger.h"

namespace kestrum::impl {

class message_capture {
public:
    // Takes over `log`, a logger of the capture's own: from now on it lets every message through
    // and keeps it here, as it keeps status lines, instead of writing anything.
    explicit message_capture(logger& log);
    ~message_capture();
    message_capture(const message_capture&) = delete;
    message_capture& operator=(const message_capture&) = delete;

    // Notes that the instance `name` was read, at the place where a reader on one thread may write
    // its progress line; the logger must be one a capture has taken over.
    static void progress(logger& log, std::uint32_t name);

    // Where the capture stands: the messages and status lines kept so far, and the progress notes.
    struct position {
        std::size_t entries = 0;
        std::size_t progress = 0;
    };
    position here() const { return {entries_.size(), progress_.size()}; }

    // Writes to `target` what was kept from the last replayed position up to `until`, in the
    // order it came; each progress note is handed to `on_progress` with its instance name instead.
    template <typename OnProgress>
    void replay(logger& target, position until, OnProgress&& on_progress) {
        while (replayed_.entries < until.entries || replayed_.progress < until.progress) {
            if (replayed_.progress < until.progress && progress_[replayed_.progress].second <= replayed_.entries) {
                on_progress(progress_[replayed_.progress++].first);
            } else {
                write(target, entries_[replayed_.entries++], true);
            }
        }
    }

    // Leaves out the next kept message, which is not to be written.
    void pass_over_next() { ++replayed_.entries; }

    void keep_message(logger::severity level, const std::string& code, const std::string& text,
                      const express::base& instance, logger::unwritable_instance unwritable);
    void keep_status(const std::string& text, bool newline);

    // A message or status line as it came.
    struct entry {
        bool is_status;
        bool newline;
        logger::severity level;
        std::string code;
        std::string text;
        express::base instance;
        logger::unwritable_instance unwritable = logger::unwritable_instance::thrown;
    };

    // Hands over everything kept so far and starts again from nothing, for a capture whose entries
    // are written by whoever takes them rather than replayed.
    std::vector<entry> take();
    // Writes each entry to `target`, in order.
    static void write_all(logger& target, const std::vector<entry>& kept);
    // Writes each entry to `target`, in order, as messages of no product: what loading an instance
    // says belongs to the model, not to whichever product's conversion happened to read it first.
    static void write_all_without_product(logger& target, const std::vector<entry>& kept);

private:
    static void write(logger& target, const entry& kept, bool with_product);

    logger& log_;
    std::vector<entry> entries_;
    // Instance name and the number of entries kept before its note.
    std::vector<std::pair<std::uint32_t, std::size_t>> progress_;
    position replayed_;
};

} // namespace kestrum::impl
