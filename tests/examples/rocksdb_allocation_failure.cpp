// Preloaded into a program, with the failing operator new: the first allocation of at least
// KESTRUM_FAILING_ROCKSDB_BYTES bytes that RocksDB's own code makes on the program's main thread, or
// the first it makes there within its function of the mangled name KESTRUM_FAILING_ROCKSDB_CALL, fails with std::bad_alloc, as memory that runs out inside one of
// RocksDB's calls does.

#include "support/failing_allocations.h"

#include <cstdlib>

namespace {

// Run on the main thread as the program starts.
[[gnu::constructor]] void fail_a_rocksdb_allocation() {
    if (const char* bytes = std::getenv("KESTRUM_FAILING_ROCKSDB_BYTES")) {
        kestrum::test::fail_next_allocation_in("librocksdb", std::strtoul(bytes, nullptr, 10));
    } else if (const char* call = std::getenv("KESTRUM_FAILING_ROCKSDB_CALL")) {
        kestrum::test::fail_next_allocation_in("librocksdb", 0, call);
    }
}

} // namespace
