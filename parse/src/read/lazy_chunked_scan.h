#pragma once

// The stretches of a lazy open's data section, scanned on worker threads ahead of the thread that
// files what they found.
//
// Stretches begin where a guess from the bytes puts a statement start (a ";" followed by a "#"),
// and a worker scans each as if the pass stood there between two statements in the DATA section.
// The filing thread takes a stretch's results only when the stretch before it ended right there;
// otherwise (a guess inside a string literal or a comment, damaged text) it scans the stretch again
// itself from where the stretch before it ended. Each worker reads the file through pages of its
// own, and only a few stretches are scanned ahead of the filing, so memory stays bounded.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "read/ordered_chunk_pool.h"
#include "text/lazy_index_scan.h"

namespace kestrum::impl {

class lazy_chunked_scan {
public:
    // `starts` holds where each stretch begins, the first at `first.position`; the last stretch
    // ends with the file. With one thread every stretch is scanned by the caller of `take`. Made
    // on the thread that files, with the model's arena current there.
    lazy_chunked_scan(const std::shared_ptr<watched_file>& file, const lazy_scan_setup& setup,
                      std::vector<std::uint64_t> starts,
                      std::uint64_t file_size, const lazy_scan_state& first, unsigned threads);
    lazy_chunked_scan(const lazy_chunked_scan&) = delete;
    lazy_chunked_scan& operator=(const lazy_chunked_scan&) = delete;

    std::size_t size() const { return starts_.size() - 1; }

    // Stretch i as the pass scans it from `from`, where the pass stood after stretch i - 1. The
    // stretches before it are no longer needed.
    lazy_chunk& take(std::size_t i, const lazy_scan_state& from);

private:
    std::unique_ptr<lazy_chunk> scan_here(std::size_t i, const lazy_scan_state& from);
    // A new stretch result, with the room of the lists of one already filed when there is one.
    std::unique_ptr<lazy_chunk> fresh_chunk();

    // The file the model opened, which every scanning thread reads through pages of its own.
    const std::shared_ptr<watched_file> file_;
    const lazy_scan_setup setup_;
    // Where each stretch begins, and the end of the file.
    const std::vector<std::uint64_t> starts_;
    const lazy_scan_state first_;
    // The filing thread's own pages, for the stretches it scans itself.
    std::optional<paged_reader> reader_;

    // Stretches filed, whose lists are taken over by the next ones scanned: the thread that scans
    // reuses their memory, and the filing thread spends no time giving it back.
    std::vector<std::unique_ptr<lazy_chunk>> spent_;
    std::mutex spent_mutex_;
    // Last, so that its workers are joined before what they scan with goes.
    ordered_chunk_pool<lazy_chunk> pool_;
};

} // namespace kestrum::impl
