// The size an edit announces for its batch holds the batch it writes, whatever the edit did to
// its records on the way, and is not inflated by records it rewrote or dropped.

#include "store/pending_writes.h"

#include <rocksdb/write_batch.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kestrum::test {
namespace {

// One sequence of edits to run on a fresh buffer. The name goes into the failure trace, so a bound
// that breaks points to its case.
struct pending_size_case {
    const char* name;
    std::function<void(impl::pending_writes&)> edit;
};

TEST(pending_writes_size, the_announced_size_holds_the_batch_and_stays_close_to_it) {
    const std::string big(1000, 'x');
    const std::vector<pending_size_case> cases = {
        {"stores", [&](impl::pending_writes& p) {
             p.put("i|0000000000000001|0000000000000000", "Ga");
             p.put("i|0000000000000001|0000000000000001", big);
         }},
        {"a record rewritten many times",
         [&](impl::pending_writes& p) {
             // A size that added up every call would announce about a million bytes here, while
             // the record that counts in the end is the two-byte one put after the loop.
             for (int i = 0; i < 1000; ++i) {
                 p.put("i|0000000000000001|0000000000000000", big);
             }
             p.put("i|0000000000000001|0000000000000000", "Gb");
         }},
        {"appends and erasures",
         [&](impl::pending_writes& p) {
             for (int i = 0; i < 100; ++i) {
                 p.append("v|0000000000000002|0000000000000000|0000000000000001", "\x01\0\0\0");
             }
             p.put("g|0123456789012345678901", big);
             p.erase("g|0123456789012345678901");
             // This key was never put, so an erasure with nothing buffered before it is measured
             // as well.
             p.erase("g|0123456789012345678902");
         }},
        {"records dropped by a range",
         [&](impl::pending_writes& p) {
             // The last digit is i % 10, so the hundred puts fall on ten keys, ten times each.
             for (int i = 0; i < 100; ++i) {
                 p.put("i|0000000000000003|" + std::string(15, '0') + std::to_string(i % 10), big);
             }
             p.append("i|0000000000000003|_", "x");
             // The character } directly follows | in ASCII, so the range takes in every key that
             // begins with the prefix, the appended _ record included. The put after it has number
             // 4 and lies outside.
             p.erase_range("i|0000000000000003|", "i|0000000000000003}");
             p.put("i|0000000000000004|0000000000000000", "Gc");
         }},
    };
    for (const pending_size_case& c : cases) {
        SCOPED_TRACE(c.name);
        impl::pending_writes pending;
        c.edit(pending);
        rocksdb::WriteBatch batch;
        pending.write_to(batch);
        const std::size_t written = batch.GetDataSize();
        // An announced size below the written one would break the promise that the batch fits. The
        // slack of 10 above it is two length prefixes, for key and value, of at most five bytes
        // each.
        EXPECT_GE(pending.batch_bytes(), written);
        // At most the length prefixes' largest size beyond the batch, per record.
        EXPECT_LE(pending.batch_bytes(), written + 10 * static_cast<std::size_t>(batch.Count()));
        pending.clear();
        EXPECT_TRUE(pending.empty());
        rocksdb::WriteBatch empty;
        // The two bounds together demand equality: a cleared buffer announces exactly the header
        // of an empty batch, with nothing left over from the edit.
        EXPECT_GE(pending.batch_bytes(), empty.GetDataSize());
        EXPECT_LE(pending.batch_bytes(), empty.GetDataSize());
    }
}

} // namespace
} // namespace kestrum::test
