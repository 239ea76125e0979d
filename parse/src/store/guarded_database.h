#pragma once

// The one way into a store's database. RocksDB is not exception-safe: a write that throws (memory
// running out, most often) leaves its write thread so that the next flush or close waits for ever,
// a read that throws leaves the thread's cached version marked in use, and a read-only iterator
// that could not be made keeps a reference that the close then trips over. A database whose call
// threw, writable or read-only, is therefore stopped: it is never called again, nor closed, nor
// deleted; every later call it would pass on throws kestrum::exception with the reason, and the
// database, its lock with it, is left to the process's end. Nor is RocksDB cancellation-safe: each
// call runs with the thread's cancellation held off, and a cancellation acts only at the entry of
// the outermost call, before RocksDB is reached; releases and destructors never act on one.
//
// The guard is a rocksdb::DB that holds the database rather than extending it, and what tools are
// given of a store: it passes on only what reads and writes records, so that nothing called
// through it changes the database behind the store (its options, column families, files, log or
// life). Each call it passes on runs `guarded`; every call of RocksDB's interface not declared
// here is rocksdb::DB's own, which answers "not supported" or calls one of these, never the
// database. Iterators, of records and of the log, step guarded too; a replayer, which would reach
// the database behind the guard, is not supported.

#include "threads/forced_unwind.h"
#include "threads/library_call.h"

#include <rocksdb/db.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace kestrum::impl {

class guarded_database final : public rocksdb::DB {
public:
    // Takes `db` over, and `env`, which it was opened with, to outlive it.
    guarded_database(rocksdb::DB* db, bool read_only, std::shared_ptr<rocksdb::Env> env = {});
    guarded_database(const guarded_database&) = delete;
    guarded_database& operator=(const guarded_database&) = delete;
    // Deletes the database, which must not have stopped.
    ~guarded_database() override;

    // Throws the reason once the database stopped.
    void check_running() const;
    bool stopped() const noexcept { return stopped_.load(std::memory_order_acquire); }

    // Flushes and compacts a writable database and closes it: the first step's failure, if any.
    rocksdb::Status finish();

    // Runs `call`, a call into RocksDB, as a library call: a cancellation asked for earlier acts
    // before it when it is the outermost call (a read or a step of a walk; no thread that only reads
    // a store is left that cannot be cancelled), never within an operation that runs whole (an
    // open, an edit, a close). What it throws stops the database and is thrown as the stop's reason.
    template <typename Call>
    decltype(auto) guarded(Call call) const {
        const library_call entry;
        check_running();
        try {
            return call();
        } catch (const std::bad_alloc&) {
            stop(nullptr);
        } catch (const std::exception& e) {
            stop(e.what());
        } catch (...) {
            // A forced unwind is never raised while cancellation is held off, and never swallowed.
            pass_on_forced_unwind();
            stop("an exception of an unknown type");
        }
    }

    // A RocksDB iterator of this database, kept with it for the process's life once it stopped.
    struct kept_iterator {
        std::unique_ptr<rocksdb::Iterator> iterator;
        kept_iterator* next = nullptr;
    };
    void keep(std::unique_ptr<kept_iterator> iterator) const noexcept;

    // Whether iterators, of records or of the log, beyond the owner's own `owned` ones, or snapshots
    // are handed out and not yet let go of: a database is never closed under them.
    bool handed_out(long owned) const noexcept;
    // Counts an iterator handed out for as long as it lives.
    class handed_iterator {
    public:
        explicit handed_iterator(const guarded_database& db) noexcept;
        handed_iterator(const handed_iterator&) = delete;
        handed_iterator& operator=(const handed_iterator&) = delete;
        ~handed_iterator();

    private:
        const guarded_database& db_;
    };

    // Runs `call` with the database itself, `guarded`: for what the library does that the interface
    // below refuses (a flush, a close), and for tests that prepare a store's files.
    template <typename Call>
    decltype(auto) with_database(Call call) const {
        return guarded([&]() -> decltype(auto) { return call(*db_); });
    }

    // RocksDB's interface. Passed on: what reads and writes records (writes only on a writable
    // database), what reads the database's properties and settings, and the release of what was
    // handed out. Everything else, whatever changes the database's options, column families,
    // files, log or life, is refused without reaching RocksDB: "not supported" (rocksdb::DB's own
    // answers among them). A release never throws; once the database stopped, it keeps what is
    // released.
    using rocksdb::DB::Delete;
    using rocksdb::DB::Get;
    using rocksdb::DB::GetApproximateMemTableStats;
    using rocksdb::DB::GetApproximateSizes;
    using rocksdb::DB::GetIntProperty;
    using rocksdb::DB::GetMapProperty;
    using rocksdb::DB::GetOptions;
    using rocksdb::DB::GetPropertiesOfAllTables;
    using rocksdb::DB::GetProperty;
    using rocksdb::DB::KeyMayExist;
    using rocksdb::DB::Level0StopWriteTrigger;
    using rocksdb::DB::MaxMemCompactionLevel;
    using rocksdb::DB::Merge;
    using rocksdb::DB::MultiGet;
    using rocksdb::DB::NewIterator;
    using rocksdb::DB::NumberLevels;
    using rocksdb::DB::Put;
    using rocksdb::DB::SingleDelete;
    rocksdb::Status Put(const rocksdb::WriteOptions& options, rocksdb::ColumnFamilyHandle* column_family,
                        const rocksdb::Slice& key, const rocksdb::Slice& val) override;
    rocksdb::Status Delete(const rocksdb::WriteOptions& wopts, rocksdb::ColumnFamilyHandle* column_family,
                           const rocksdb::Slice& key) override;
    rocksdb::Status SingleDelete(const rocksdb::WriteOptions& wopts, rocksdb::ColumnFamilyHandle* column_family,
                                 const rocksdb::Slice& key) override;
    rocksdb::Status Merge(const rocksdb::WriteOptions& options, rocksdb::ColumnFamilyHandle* column_family,
                          const rocksdb::Slice& key, const rocksdb::Slice& value) override;
    rocksdb::Status Write(const rocksdb::WriteOptions& opts, rocksdb::WriteBatch* updates) override;
    rocksdb::Status Get(const rocksdb::ReadOptions& options, rocksdb::ColumnFamilyHandle* column_family,
                        const rocksdb::Slice& key, rocksdb::PinnableSlice* value) override;
    rocksdb::Status GetEntity(const rocksdb::ReadOptions& options, rocksdb::ColumnFamilyHandle* column_family,
                              const rocksdb::Slice& key, rocksdb::PinnableWideColumns* columns) override;
    rocksdb::Status GetMergeOperands(const rocksdb::ReadOptions& options, rocksdb::ColumnFamilyHandle* column_family,
                                     const rocksdb::Slice& key, rocksdb::PinnableSlice* slice,
                                     rocksdb::GetMergeOperandsOptions* get_merge_operands_options,
                                     int* number_of_operands) override;
    std::vector<rocksdb::Status> MultiGet(const rocksdb::ReadOptions& options,
                                          const std::vector<rocksdb::ColumnFamilyHandle*>& column_family,
                                          const std::vector<rocksdb::Slice>& keys,
                                          std::vector<std::string>* values) override;
    void MultiGet(const rocksdb::ReadOptions& options, rocksdb::ColumnFamilyHandle* column_family,
                  const std::size_t num_keys, const rocksdb::Slice* keys, rocksdb::PinnableSlice* values,
                  rocksdb::Status* statuses, const bool sorted_input = false) override;
    bool KeyMayExist(const rocksdb::ReadOptions& options, rocksdb::ColumnFamilyHandle* column_family,
                     const rocksdb::Slice& key, std::string* value, bool* value_found = nullptr) override;
    rocksdb::Iterator* NewIterator(const rocksdb::ReadOptions& options, rocksdb::ColumnFamilyHandle* family) override;
    rocksdb::Status NewIterators(const rocksdb::ReadOptions& options,
                                 const std::vector<rocksdb::ColumnFamilyHandle*>& families,
                                 std::vector<rocksdb::Iterator*>* iterators) override;
    const rocksdb::Snapshot* GetSnapshot() override;
    void ReleaseSnapshot(const rocksdb::Snapshot* snapshot) override;
    rocksdb::Status GetUpdatesSince(rocksdb::SequenceNumber sequence,
                                    std::unique_ptr<rocksdb::TransactionLogIterator>* iterator,
                                    const rocksdb::TransactionLogIterator::ReadOptions& options) override;
    bool GetProperty(rocksdb::ColumnFamilyHandle* column_family, const rocksdb::Slice& property,
                     std::string* value) override;
    bool GetMapProperty(rocksdb::ColumnFamilyHandle* column_family, const rocksdb::Slice& property,
                        std::map<std::string, std::string>* value) override;
    bool GetIntProperty(rocksdb::ColumnFamilyHandle* column_family, const rocksdb::Slice& property,
                        std::uint64_t* value) override;
    bool GetAggregatedIntProperty(const rocksdb::Slice& property, std::uint64_t* value) override;
    rocksdb::Status GetPropertiesOfAllTables(rocksdb::ColumnFamilyHandle* column_family,
                                             rocksdb::TablePropertiesCollection* props) override;
    rocksdb::Status GetPropertiesOfTablesInRange(rocksdb::ColumnFamilyHandle* column_family,
                                                 const rocksdb::Range* range, std::size_t n,
                                                 rocksdb::TablePropertiesCollection* props) override;
    rocksdb::Status GetApproximateSizes(const rocksdb::SizeApproximationOptions& options,
                                        rocksdb::ColumnFamilyHandle* column_family, const rocksdb::Range* r, int n,
                                        std::uint64_t* sizes) override;
    void GetApproximateMemTableStats(rocksdb::ColumnFamilyHandle* column_family, const rocksdb::Range& range,
                                     std::uint64_t* const count, std::uint64_t* const size) override;
    rocksdb::SequenceNumber GetLatestSequenceNumber() const override;
    rocksdb::ColumnFamilyHandle* DefaultColumnFamily() const override;
    rocksdb::Status DestroyColumnFamilyHandle(rocksdb::ColumnFamilyHandle* column_family) override;
    const std::string& GetName() const override;
    rocksdb::Env* GetEnv() const override;
    rocksdb::Options GetOptions(rocksdb::ColumnFamilyHandle* column_family) const override;
    rocksdb::DBOptions GetDBOptions() const override;
    int NumberLevels(rocksdb::ColumnFamilyHandle* column_family) override;
    int MaxMemCompactionLevel(rocksdb::ColumnFamilyHandle* column_family) override;
    int Level0StopWriteTrigger(rocksdb::ColumnFamilyHandle* column_family) override;

    // Refused: RocksDB declares no answer of its own for these.
    rocksdb::Status Put(const rocksdb::WriteOptions& options, rocksdb::ColumnFamilyHandle* column_family,
                        const rocksdb::Slice& key, const rocksdb::Slice& ts, const rocksdb::Slice& val) override;
    rocksdb::Status Delete(const rocksdb::WriteOptions& wopts, rocksdb::ColumnFamilyHandle* column_family,
                           const rocksdb::Slice& key, const rocksdb::Slice& ts) override;
    rocksdb::Status SingleDelete(const rocksdb::WriteOptions& wopts, rocksdb::ColumnFamilyHandle* column_family,
                                 const rocksdb::Slice& key, const rocksdb::Slice& ts) override;
    rocksdb::Status CompactRange(const rocksdb::CompactRangeOptions& options,
                                 rocksdb::ColumnFamilyHandle* column_family, const rocksdb::Slice* begin,
                                 const rocksdb::Slice* end) override;
    rocksdb::Status SetDBOptions(const std::unordered_map<std::string, std::string>& new_options) override;
    rocksdb::Status CompactFiles(const rocksdb::CompactionOptions& compact_options,
                                 rocksdb::ColumnFamilyHandle* column_family,
                                 const std::vector<std::string>& input_file_names, const int output_level,
                                 const int output_path_id = -1,
                                 std::vector<std::string>* const output_file_names = nullptr,
                                 rocksdb::CompactionJobInfo* compaction_job_info = nullptr) override;
    rocksdb::Status PauseBackgroundWork() override;
    rocksdb::Status ContinueBackgroundWork() override;
    rocksdb::Status EnableAutoCompaction(
        const std::vector<rocksdb::ColumnFamilyHandle*>& column_family_handles) override;
    void DisableManualCompaction() override;
    void EnableManualCompaction() override;
    rocksdb::Status Flush(const rocksdb::FlushOptions& fopts, rocksdb::ColumnFamilyHandle* column_family) override;
    rocksdb::Status Flush(const rocksdb::FlushOptions& fopts,
                          const std::vector<rocksdb::ColumnFamilyHandle*>& column_families) override;
    rocksdb::Status SyncWAL() override;
    rocksdb::Status DisableFileDeletions() override;
    rocksdb::Status EnableFileDeletions(bool force) override;
    rocksdb::Status IncreaseFullHistoryTsLow(rocksdb::ColumnFamilyHandle* column_family, std::string ts_low) override;
    rocksdb::Status GetFullHistoryTsLow(rocksdb::ColumnFamilyHandle* column_family, std::string* ts_low) override;
    rocksdb::Status GetCreationTimeOfOldestFile(std::uint64_t* creation_time) override;
    rocksdb::Status DeleteFile(std::string name) override;
    rocksdb::Status GetLiveFilesChecksumInfo(rocksdb::FileChecksumList* checksum_list) override;
    rocksdb::Status GetLiveFilesStorageInfo(const rocksdb::LiveFilesStorageInfoOptions& opts,
                                            std::vector<rocksdb::LiveFileStorageInfo>* files) override;
    rocksdb::Status GetLiveFiles(std::vector<std::string>& vec, std::uint64_t* mfs,
                                 bool flush_memtable = true) override;
    rocksdb::Status GetSortedWalFiles(rocksdb::VectorLogPtr& files) override;
    rocksdb::Status GetCurrentWalFile(std::unique_ptr<rocksdb::LogFile>* current_log_file) override;
    rocksdb::Status IngestExternalFile(rocksdb::ColumnFamilyHandle* column_family,
                                       const std::vector<std::string>& external_files,
                                       const rocksdb::IngestExternalFileOptions& options) override;
    rocksdb::Status IngestExternalFiles(const std::vector<rocksdb::IngestExternalFileArg>& args) override;
    rocksdb::Status CreateColumnFamilyWithImport(const rocksdb::ColumnFamilyOptions& options,
                                                 const std::string& column_family_name,
                                                 const rocksdb::ImportColumnFamilyOptions& import_options,
                                                 const rocksdb::ExportImportFilesMetaData& metadata,
                                                 rocksdb::ColumnFamilyHandle** handle) override;
    rocksdb::Status VerifyChecksum(const rocksdb::ReadOptions& options) override;
    rocksdb::Status GetDbIdentity(std::string& identity) const override;
    rocksdb::Status GetDbSessionId(std::string& session_id) const override;


private:
    // Marks the database stopped for `cause` (memory running out, when null) and throws the reason.
    [[noreturn]] void stop(const char* cause) const;
    [[noreturn]] void throw_reason() const;
    // Runs `write` `guarded`; refuses it on a read-only database that runs.
    template <typename Call>
    rocksdb::Status written(Call write);

    rocksdb::DB* db_;
    // Named by the calls that name no family, refused ones among them, stopped or not.
    rocksdb::ColumnFamilyHandle* default_family_;
    bool read_only_;
    std::shared_ptr<rocksdb::Env> env_;
    mutable std::atomic<bool> stopped_{false};
    mutable std::mutex mutex_;
    // What the call that stopped the database threw, when it was not memory running out.
    mutable std::string cause_;
    mutable kept_iterator* kept_iterators_ = nullptr;
    mutable const guarded_database* next_stopped_ = nullptr;
    mutable std::atomic<long> iterators_handed_out_{0};
    std::atomic<long> snapshots_handed_out_{0};
    const guarded_database* next_kept_open_ = nullptr;
    // The device and inode of the database's folder, as it was opened; none when it could not be told.
    std::pair<dev_t, ino_t> folder_{};

    friend bool stopped_in_this_process(const std::string& path);
    friend void dispose(guarded_database* db) noexcept;
};

// Closes the database and deletes it, quietly; a database that stopped, or stops meanwhile, is
// kept for the process's life instead, and so is one under which iterators or snapshots are still
// handed out, open, so that they stay sound.
void dispose(guarded_database* db) noexcept;

// Whether the folder at `path`, however it is spelled, holds a writable database of this process
// that stopped, which keeps its lock to the process's end. A read-only database holds no lock.
bool stopped_in_this_process(const std::string& path);

struct database_disposal {
    void operator()(guarded_database* db) const noexcept { dispose(db); }
};

} // namespace kestrum::impl
