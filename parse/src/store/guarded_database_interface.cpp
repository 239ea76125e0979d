// RocksDB's interface of the guard: what reads and writes records, and what reads the database's
// properties and settings, reaches the database through `guarded`; what would change the
// database's options, column families, files, log or life is refused here.

#include "store/guarded_database.h"

namespace kestrum::impl {

namespace {

// Builds the one refusal shared by the refused calls below. It neither touches the database nor
// checks whether it stopped, so a stopped database answers those calls with this status rather
// than throwing its reason.
rocksdb::Status not_passed_on() {
    return rocksdb::Status::NotSupported("The store's database passes on only what reads and writes records");
}

} // namespace

// A write of a read-only database is refused as every call for records is once it stopped.
template <typename Call>
rocksdb::Status guarded_database::written(Call write) {
    // This check must come before the read-only test: a stopped read-only database then throws its
    // reason, where the test alone would return NotSupported and hide the stop. `guarded` checks
    // once more, as another thread may stop the database in between.
    check_running();
    if (read_only_) {
        return rocksdb::Status::NotSupported("The store is opened read-only");
    }
    return guarded(write);
}

// The lambda may capture the arguments by reference because `guarded` runs it before returning and
// keeps nothing of it. A failing status from RocksDB comes back as it is and leaves the database
// running; only an exception stops it.
rocksdb::Status guarded_database::Put(const rocksdb::WriteOptions& options, rocksdb::ColumnFamilyHandle* column_family,
                                      const rocksdb::Slice& key, const rocksdb::Slice& val) {
    return written([&] { return db_->Put(options, column_family, key, val); });
}

rocksdb::Status guarded_database::Delete(const rocksdb::WriteOptions& wopts, rocksdb::ColumnFamilyHandle* column_family,
                                         const rocksdb::Slice& key) {
    return written([&] { return db_->Delete(wopts, column_family, key); });
}

rocksdb::Status guarded_database::SingleDelete(const rocksdb::WriteOptions& wopts,
                                               rocksdb::ColumnFamilyHandle* column_family, const rocksdb::Slice& key) {
    return written([&] { return db_->SingleDelete(wopts, column_family, key); });
}

rocksdb::Status guarded_database::Merge(const rocksdb::WriteOptions& options,
                                        rocksdb::ColumnFamilyHandle* column_family, const rocksdb::Slice& key,
                                        const rocksdb::Slice& value) {
    return written([&] { return db_->Merge(options, column_family, key, value); });
}

rocksdb::Status guarded_database::Write(const rocksdb::WriteOptions& opts, rocksdb::WriteBatch* updates) {
    return written([&] { return db_->Write(opts, updates); });
}

// Reads go to `guarded` directly, not through `written`, so they work on a read-only database too.
// `value` may pin memory of the database instead of copying it, so it has to be reset or destroyed
// before the database is closed.
rocksdb::Status guarded_database::Get(const rocksdb::ReadOptions& options, rocksdb::ColumnFamilyHandle* column_family,
                                      const rocksdb::Slice& key, rocksdb::PinnableSlice* value) {
    return guarded([&] { return db_->Get(options, column_family, key, value); });
}

rocksdb::Status guarded_database::GetEntity(const rocksdb::ReadOptions& options,
                                            rocksdb::ColumnFamilyHandle* column_family, const rocksdb::Slice& key,
                                            rocksdb::PinnableWideColumns* columns) {
    return guarded([&] { return db_->GetEntity(options, column_family, key, columns); });
}

// `slice` is the first of an array that the caller must have sized for the maximum given in
// `get_merge_operands_options`; the guard passes both pointers on without looking at them.
rocksdb::Status guarded_database::GetMergeOperands(const rocksdb::ReadOptions& options,
                                                   rocksdb::ColumnFamilyHandle* column_family,
                                                   const rocksdb::Slice& key, rocksdb::PinnableSlice* slice,
                                                   rocksdb::GetMergeOperandsOptions* get_merge_operands_options,
                                                   int* number_of_operands) {
    return guarded([&] {
        return db_->GetMergeOperands(options, column_family, key, slice, get_merge_operands_options,
                                     number_of_operands);
    });
}

// All keys share one guarded call: with three keys of which the second is missing, three statuses
// come back in key order, but an exception at one key stops the database and loses all three.
std::vector<rocksdb::Status> guarded_database::MultiGet(const rocksdb::ReadOptions& options,
                                                        const std::vector<rocksdb::ColumnFamilyHandle*>& column_family,
                                                        const std::vector<rocksdb::Slice>& keys,
                                                        std::vector<std::string>* values) {
    return guarded([&] { return db_->MultiGet(options, column_family, keys, values); });
}

// Nothing is returned, so each key's outcome has to be read from `statuses`, which like `values`
// needs `num_keys` entries. If the call throws, neither array can be relied on.
void guarded_database::MultiGet(const rocksdb::ReadOptions& options, rocksdb::ColumnFamilyHandle* column_family,
                                const std::size_t num_keys, const rocksdb::Slice* keys, rocksdb::PinnableSlice* values,
                                rocksdb::Status* statuses, const bool sorted_input) {
    guarded([&] { return db_->MultiGet(options, column_family, num_keys, keys, values, statuses, sorted_input); });
}

// False means that the key is surely absent, true only that it may be there. A stopped database
// therefore has to throw here, as answering false would pass for a missing key.
bool guarded_database::KeyMayExist(const rocksdb::ReadOptions& options, rocksdb::ColumnFamilyHandle* column_family,
                                   const rocksdb::Slice& key, std::string* value, bool* value_found) {
    return guarded([&] { return db_->KeyMayExist(options, column_family, key, value, value_found); });
}

bool guarded_database::GetProperty(rocksdb::ColumnFamilyHandle* column_family, const rocksdb::Slice& property,
                                   std::string* value) {
    return guarded([&] { return db_->GetProperty(column_family, property, value); });
}

bool guarded_database::GetMapProperty(rocksdb::ColumnFamilyHandle* column_family, const rocksdb::Slice& property,
                                      std::map<std::string, std::string>* value) {
    return guarded([&] { return db_->GetMapProperty(column_family, property, value); });
}

bool guarded_database::GetIntProperty(rocksdb::ColumnFamilyHandle* column_family, const rocksdb::Slice& property,
                                      std::uint64_t* value) {
    return guarded([&] { return db_->GetIntProperty(column_family, property, value); });
}

bool guarded_database::GetAggregatedIntProperty(const rocksdb::Slice& property, std::uint64_t* value) {
    return guarded([&] { return db_->GetAggregatedIntProperty(property, value); });
}

rocksdb::Status guarded_database::GetPropertiesOfAllTables(rocksdb::ColumnFamilyHandle* column_family,
                                                           rocksdb::TablePropertiesCollection* props) {
    return guarded([&] { return db_->GetPropertiesOfAllTables(column_family, props); });
}

rocksdb::Status guarded_database::GetPropertiesOfTablesInRange(rocksdb::ColumnFamilyHandle* column_family,
                                                               const rocksdb::Range* range, std::size_t n,
                                                               rocksdb::TablePropertiesCollection* props) {
    return guarded([&] { return db_->GetPropertiesOfTablesInRange(column_family, range, n, props); });
}

// `r` holds `n` ranges and `sizes` must have room for `n` numbers, one for each range in the same
// order: for `n` = 2 RocksDB fills `sizes[0]` and `sizes[1]`.
rocksdb::Status guarded_database::GetApproximateSizes(const rocksdb::SizeApproximationOptions& options,
                                                      rocksdb::ColumnFamilyHandle* column_family,
                                                      const rocksdb::Range* r, int n, std::uint64_t* sizes) {
    return guarded([&] { return db_->GetApproximateSizes(options, column_family, r, n, sizes); });
}

void guarded_database::GetApproximateMemTableStats(rocksdb::ColumnFamilyHandle* column_family,
                                                   const rocksdb::Range& range, std::uint64_t* const count,
                                                   std::uint64_t* const size) {
    guarded([&] { return db_->GetApproximateMemTableStats(column_family, range, count, size); });
}

// A const call can stop the database as well: `guarded` and `stop` are const, and the state they
// set is mutable.
rocksdb::SequenceNumber guarded_database::GetLatestSequenceNumber() const {
    return guarded([&] { return db_->GetLatestSequenceNumber(); });
}

// The stored handle is returned without `guarded`, so a stopped database still gives it and does
// not throw.
rocksdb::ColumnFamilyHandle* guarded_database::DefaultColumnFamily() const { return default_family_; }

// The only handle there is, the default family's, is RocksDB's to keep: it refuses to destroy it.
rocksdb::Status guarded_database::DestroyColumnFamilyHandle(rocksdb::ColumnFamilyHandle* column_family) {
    // A release, which a destructor may make, never unwinds on a cancellation.
    const held_cancellation held;
    // Once the database stopped it may not be called, and it keeps its handles, so the release
    // counts as done.
    if (stopped()) {
        return rocksdb::Status::OK();
    }
    // The answer of `stopped()` holds only for that moment: another thread can stop the database
    // before `guarded` checks again, or this very call can stop it. The catch is there for both,
    // so that a destructor making the release does not meet the stop's reason.
    try {
        // `guarded` takes a second, nested hold. When that ends it restores the state it found,
        // which is still off, so cancellation stays held until this method returns.
        return guarded([&] { return db_->DestroyColumnFamilyHandle(column_family); });
    } catch (const std::exception&) {
        // The database stopped, and keeps the handle.
        return rocksdb::Status::OK();
    }
}

// The `decltype(auto)` keeps the reference RocksDB returns. With a plain lambda the name would be
// copied, `guarded` would return the copy, and this method would hand out a reference to a
// destroyed temporary.
const std::string& guarded_database::GetName() const {
    return guarded([&]() -> decltype(auto) { return db_->GetName(); });
}

rocksdb::Env* guarded_database::GetEnv() const {
    return guarded([&] { return db_->GetEnv(); });
}

// The options come back as a copy, so changing them does not touch the database. The copy is made
// inside the guarded call: memory running out while making it stops the database, though nothing
// was being written.
rocksdb::Options guarded_database::GetOptions(rocksdb::ColumnFamilyHandle* column_family) const {
    return guarded([&] { return db_->GetOptions(column_family); });
}

rocksdb::DBOptions guarded_database::GetDBOptions() const {
    return guarded([&] { return db_->GetDBOptions(); });
}

// An int leaves no room for an error, here and in the two calls below, so a stopped database can
// only throw.
int guarded_database::NumberLevels(rocksdb::ColumnFamilyHandle* column_family) {
    return guarded([&] { return db_->NumberLevels(column_family); });
}

int guarded_database::MaxMemCompactionLevel(rocksdb::ColumnFamilyHandle* column_family) {
    return guarded([&] { return db_->MaxMemCompactionLevel(column_family); });
}

int guarded_database::Level0StopWriteTrigger(rocksdb::ColumnFamilyHandle* column_family) {
    return guarded([&] { return db_->Level0StopWriteTrigger(column_family); });
}

// This overload takes one slice more than the `Put` above, a timestamp. It is refused before
// anything is written, on a writable database too; only the form without it reaches the records.
rocksdb::Status guarded_database::Put(const rocksdb::WriteOptions&, rocksdb::ColumnFamilyHandle*,
                                      const rocksdb::Slice&, const rocksdb::Slice&, const rocksdb::Slice&) {
    return not_passed_on();
}

rocksdb::Status guarded_database::Delete(const rocksdb::WriteOptions&, rocksdb::ColumnFamilyHandle*,
                                         const rocksdb::Slice&, const rocksdb::Slice&) {
    return not_passed_on();
}

rocksdb::Status guarded_database::SingleDelete(const rocksdb::WriteOptions&, rocksdb::ColumnFamilyHandle*,
                                               const rocksdb::Slice&, const rocksdb::Slice&) {
    return not_passed_on();
}

rocksdb::Status guarded_database::CompactRange(const rocksdb::CompactRangeOptions&, rocksdb::ColumnFamilyHandle*,
                                               const rocksdb::Slice*, const rocksdb::Slice*) {
    return not_passed_on();
}

rocksdb::Status guarded_database::SetDBOptions(const std::unordered_map<std::string, std::string>&) {
    return not_passed_on();
}

rocksdb::Status guarded_database::CompactFiles(const rocksdb::CompactionOptions&, rocksdb::ColumnFamilyHandle*,
                                               const std::vector<std::string>&, const int, const int,
                                               std::vector<std::string>* const, rocksdb::CompactionJobInfo*) {
    return not_passed_on();
}

// Pausing and continuing are refused together, so no pause can take hold that a refused continue
// would then fail to lift.
rocksdb::Status guarded_database::PauseBackgroundWork() { return not_passed_on(); }

rocksdb::Status guarded_database::ContinueBackgroundWork() { return not_passed_on(); }

rocksdb::Status guarded_database::EnableAutoCompaction(const std::vector<rocksdb::ColumnFamilyHandle*>&) {
    return not_passed_on();
}

// With no status to return, the refusal is silent: the call does nothing, on a running and on a
// stopped database alike, and compactions go on as before.
void guarded_database::DisableManualCompaction() {}

void guarded_database::EnableManualCompaction() {}

rocksdb::Status guarded_database::Flush(const rocksdb::FlushOptions&, rocksdb::ColumnFamilyHandle*) {
    return not_passed_on();
}

rocksdb::Status guarded_database::Flush(const rocksdb::FlushOptions&,
                                        const std::vector<rocksdb::ColumnFamilyHandle*>&) {
    return not_passed_on();
}

// Syncing the log on its own is refused, but a caller can still ask for a synced write through the
// `sync` setting of the `WriteOptions` that `Put` and `Write` pass on.
rocksdb::Status guarded_database::SyncWAL() { return not_passed_on(); }

rocksdb::Status guarded_database::DisableFileDeletions() { return not_passed_on(); }

rocksdb::Status guarded_database::EnableFileDeletions(bool) { return not_passed_on(); }

rocksdb::Status guarded_database::IncreaseFullHistoryTsLow(rocksdb::ColumnFamilyHandle*, std::string) {
    return not_passed_on();
}

// Refused though it only reads: the string stays as the caller left it, so the status has to be
// checked before the string is used.
rocksdb::Status guarded_database::GetFullHistoryTsLow(rocksdb::ColumnFamilyHandle*, std::string*) {
    return not_passed_on();
}

rocksdb::Status guarded_database::GetCreationTimeOfOldestFile(std::uint64_t*) { return not_passed_on(); }

rocksdb::Status guarded_database::DeleteFile(std::string) { return not_passed_on(); }

rocksdb::Status guarded_database::GetLiveFilesChecksumInfo(rocksdb::FileChecksumList*) { return not_passed_on(); }

rocksdb::Status guarded_database::GetLiveFilesStorageInfo(const rocksdb::LiveFilesStorageInfoOptions&,
                                                          std::vector<rocksdb::LiveFileStorageInfo>*) {
    return not_passed_on();
}

// Neither the list nor the number is filled in. A caller that skips the status would take an empty
// list for a store without files.
rocksdb::Status guarded_database::GetLiveFiles(std::vector<std::string>&, std::uint64_t*, bool) {
    return not_passed_on();
}

rocksdb::Status guarded_database::GetSortedWalFiles(rocksdb::VectorLogPtr&) { return not_passed_on(); }

rocksdb::Status guarded_database::GetCurrentWalFile(std::unique_ptr<rocksdb::LogFile>*) { return not_passed_on(); }

rocksdb::Status guarded_database::IngestExternalFile(rocksdb::ColumnFamilyHandle*, const std::vector<std::string>&,
                                                     const rocksdb::IngestExternalFileOptions&) {
    return not_passed_on();
}

rocksdb::Status guarded_database::IngestExternalFiles(const std::vector<rocksdb::IngestExternalFileArg>&) {
    return not_passed_on();
}

// No family is created and the handle pointer is not written, so the caller has nothing to destroy
// afterwards.
rocksdb::Status guarded_database::CreateColumnFamilyWithImport(const rocksdb::ColumnFamilyOptions&,
                                                               const std::string&,
                                                               const rocksdb::ImportColumnFamilyOptions&,
                                                               const rocksdb::ExportImportFilesMetaData&,
                                                               rocksdb::ColumnFamilyHandle**) {
    return not_passed_on();
}

rocksdb::Status guarded_database::VerifyChecksum(const rocksdb::ReadOptions&) { return not_passed_on(); }

rocksdb::Status guarded_database::GetDbIdentity(std::string&) const { return not_passed_on(); }

rocksdb::Status guarded_database::GetDbSessionId(std::string&) const { return not_passed_on(); }

} // namespace kestrum::impl
