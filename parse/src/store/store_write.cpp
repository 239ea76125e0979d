#include "store/store_write.h"

#include "kestrum/exception.h"
#include "kestrum/rocksdb_views.h"
#include "store/guarded_database.h"

#include <rocksdb/perf_level.h>
#include <rocksdb/write_batch.h>

namespace kestrum::impl {

namespace {

void check(const rocksdb::Status& status) {
    if (!status.ok()) {
        throw exception(status.ToString());
    }
}

// RocksDB counts every key comparison in a per-thread record by default, which costs a
// thread-local look-up for each of the many comparisons that place a batch's records in the
// write buffer. Nothing here reads those counts; the thread's own setting is put back however the
// write ends.
class perf_counting_off {
public:
    perf_counting_off() noexcept : level_(rocksdb::GetPerfLevel()) {
        rocksdb::SetPerfLevel(rocksdb::PerfLevel::kDisable);
    }
    perf_counting_off(const perf_counting_off&) = delete;
    perf_counting_off& operator=(const perf_counting_off&) = delete;
    ~perf_counting_off() { rocksdb::SetPerfLevel(level_); }

private:
    rocksdb::PerfLevel level_;
};

} // namespace

void batch_put(rocksdb::WriteBatch& batch, const std::string& key, const std::string& value) {
    check(batch.Put(key, value));
}

void batch_delete(rocksdb::WriteBatch& batch, const std::string& key) { check(batch.Delete(key)); }

void batch_delete_range(rocksdb::WriteBatch& batch, const std::string& begin, const std::string& end) {
    // The write buffer tells range deletions from records by this shape (see store_opening.cpp):
    // a range that began elsewhere would be inserted into the wrong list.
    if (begin.empty() || begin.back() != '|') {
        throw exception("A deleted range must start at a key prefix ending in \"|\"");
    }
    check(batch.DeleteRange(begin, end));
}

void write_batch(const guarded_database& db, rocksdb::WriteBatch& batch) {
    const perf_counting_off off;
    check(db.write(batch));
}

} // namespace kestrum::impl
