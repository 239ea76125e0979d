#pragma once

// Sets how reads divide their work while it lives, so that small texts are read in many chunks
// on several threads.

#include <cstddef>

#include "base/parallel_reading.h"
#include "kestrum/reading_threads.h"

namespace kestrum::test {

class reading_threads {
public:
    reading_threads(unsigned threads, std::size_t chunk_bytes)
        : threads_(kestrum::reading_threads()),
          chunk_bytes_(impl::parallel_reading::settings().chunk_bytes.exchange(chunk_bytes)) {
        set_reading_threads(threads);
    }
    ~reading_threads() {
        set_reading_threads(threads_);
        impl::parallel_reading::settings().chunk_bytes = chunk_bytes_;
    }
    reading_threads(const reading_threads&) = delete;
    reading_threads& operator=(const reading_threads&) = delete;

private:
    unsigned threads_;
    std::size_t chunk_bytes_;
};

} // namespace kestrum::test
