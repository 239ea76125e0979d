#include "store/store_opening.h"

#include "kestrum/file.h"
#include "kestrum/rocksdb_key.h"
#include "kestrum/rocksdb_views.h"
#include "kestrum/schema.h"
#include "store/guarded_database.h"
#include "kestrum/library_call.h"
#include "store/held_store_files.h"
#include "store/manifest_position.h"
#include "store/missing_file_failure.h"
#include "store/pending_writes.h"
#include "store/shared_timer.h"
#include "store/store_write.h"
#include "store/value_codec.h"

#include <rocksdb/cache.h>
#include <rocksdb/convenience.h>
#include <rocksdb/db.h>
#include <rocksdb/env.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/merge_operator.h>
#include <rocksdb/options.h>
#include <rocksdb/slice_transform.h>
#include <rocksdb/table.h>
#include <rocksdb/write_batch.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrum::impl {

namespace {

namespace fs = std::filesystem;

// Type lists and inverse records grow by appending: the operands are concatenated after the
// existing value, in order, and never combined ahead of a full merge.
class ConcatenateIdMergeOperator : public rocksdb::AssociativeMergeOperator {
public:
    const char* Name() const override { return "ConcatenateIdMergeOperator"; }

    bool FullMergeV2(const MergeOperationInput& in, MergeOperationOutput* out) const override {
        out->new_value.clear();
        if (in.existing_value != nullptr) {
            out->new_value.append(in.existing_value->data(), in.existing_value->size());
        }
        for (const rocksdb::Slice& operand : in.operand_list) {
            out->new_value.append(operand.data(), operand.size());
        }
        return true;
    }

    bool Merge(const rocksdb::Slice&, const rocksdb::Slice*, const rocksdb::Slice&, std::string*,
               rocksdb::Logger*) const override {
        return false;
    }
};

// The family of a record key, its first two bytes ("i|", "t|", "v|" and so on), under which the
// write buffer remembers where it inserted last. A range deletion's start key is left out: RocksDB
// files range deletions in a list of their own but would start their insertion from the place a
// record of the same family took in the other list, which corrupts both. Every range the store
// deletes starts at a prefix that ends with "|" (see batch_delete_range), and no record key does.
class record_family : public rocksdb::SliceTransform {
public:
    static constexpr std::size_t bytes = 2;

    const char* Name() const override { return "kestrum.record_family"; }
    rocksdb::Slice Transform(const rocksdb::Slice& key) const override { return {key.data(), bytes}; }
    bool InDomain(const rocksdb::Slice& key) const override {
        return key.size() > bytes && key[key.size() - 1] != '|';
    }
};

// RocksDB's own diagnostics are not kept: its info log would be made, or the one found there
// renamed, in every directory it is pointed at before it even knows whether a store is there.
class discarded_info_log : public rocksdb::Logger {
public:
    using rocksdb::Logger::Logv;
    void Logv(const char*, va_list) override {}
};

constexpr double bloom_bits_per_key = 10;
constexpr std::size_t write_buffer_bytes = std::size_t{256} << 20;

// One block cache for every store of the process, made with the first open: a cache made for each
// open would be allocated again by every one.
std::shared_ptr<rocksdb::Cache> shared_block_cache() {
    constexpr std::size_t block_cache_bytes = std::size_t{1} << 30;
    static const std::shared_ptr<rocksdb::Cache> cache = rocksdb::NewLRUCache(block_cache_bytes);
    return cache;
}

} // namespace

rocksdb::Options store_options(bool create) {
    rocksdb::Options options;
    options.create_if_missing = create;
    options.info_log = std::make_shared<discarded_info_log>();
    // Nothing reads RocksDB's statistics, and the timer thread that dumps or stores them would end
    // the process when memory runs out there.
    options.stats_dump_period_sec = 0;
    options.stats_persist_period_sec = 0;
    // Edits not yet flushed live only in the write-ahead log. A crash can leave its last record
    // incomplete, which is passed over; damage anywhere before it is refused, where the default
    // recovery would stop replaying there without a word and drop every later edit.
    options.wal_recovery_mode = rocksdb::WALRecoveryMode::kTolerateCorruptedTailRecords;
    options.merge_operator = std::make_shared<ConcatenateIdMergeOperator>();
    const std::vector<rocksdb::CompressionType> supported = rocksdb::GetSupportedCompressions();
    options.compression = std::find(supported.begin(), supported.end(), rocksdb::kZSTD) != supported.end()
                              ? rocksdb::kZSTD
                              : rocksdb::kNoCompression;
    // Tables are compressed once, where they stay: flushes write level 0 plainly, and compaction,
    // the closing one included, writes every deeper level compressed. A flushed table is always
    // compacted again, so compressing it would be lost work. (A bottommost-only setting would not
    // do: RocksDB then takes a lone level-0 table for compressed and moves it down unchanged.)
    options.compression_per_level = {rocksdb::kNoCompression, options.compression};
    // ZSTD's fastest level: the closing compaction compresses the whole model on the core that
    // imports it, and the default level makes it take a third longer for a store a twentieth smaller.
    options.compression_opts.level = 1;
    // Point reads of records that are absent are common (creating an instance checks that its id
    // is free, setting a value reads the one it replaces, nulls are absent records): a Bloom
    // filter on whole keys answers most of them without reading a block. The write buffer keeps
    // none: a filter of its size misses the cache on every record written into it, which cost
    // more than the search it spares the reads that reach the write buffer (reads of the records
    // that instances made in the session lack are answered before they reach the database).
    rocksdb::BlockBasedTableOptions table;
    table.block_cache = shared_block_cache();
    table.filter_policy.reset(rocksdb::NewBloomFilterPolicy(bloom_bits_per_key));
    options.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
    // A model of some hundred megabytes is taken in by a single write buffer, flushed once when
    // the store is closed, instead of in many small tables that compaction merges again and again.
    options.write_buffer_size = write_buffer_bytes;
    // An edit's batch arrives sorted by key, and the keys of one family ("i|", "t|", "v|" and so
    // on) follow each other closely: the write buffer starts each insertion where the last one of
    // the same family ended instead of searching its whole list again.
    options.memtable_insert_with_hint_prefix_extractor = std::make_shared<record_family>();
    // Every table is opened with the database and kept open (RocksDB's default, set here because a
    // read-only open gives back the descriptors it held of the store's files right after the open:
    // the tables it reads later must all have been opened by then).
    options.max_open_files = -1;
    // RocksDB opens a database's tables on threads of its own and ends the process when one of them
    // cannot start; a store has few enough tables to open them all on the opening thread.
    options.max_file_opening_threads = 1;
    return options;
}

namespace {

// The threads of RocksDB's shared pools, which run every flush and compaction of every store of
// the process, and of its shared timer. RocksDB (7.8, Debian 12's) starts the pool threads it
// lacks within its own calls, where a thread that cannot start throws through locks it holds and
// so hangs or ends the process. Starting them ahead of each open, where that failure is only
// reported, leaves RocksDB none to start later. The counts are RocksDB's for the store's options:
// a quarter of its background jobs flush (at least one), and the others compact.
void start_background_threads(const rocksdb::Options& options) {
    const int flushes = std::max(1, options.max_background_jobs / 4);
    const int compactions = std::max(1, options.max_background_jobs - flushes);
    rocksdb::Env& env = *rocksdb::Env::Default();
    for (const auto& [priority, threads] :
         {std::pair{rocksdb::Env::Priority::HIGH, flushes}, std::pair{rocksdb::Env::Priority::LOW, compactions}}) {
        env.IncBackgroundThreadsIfNeeded(threads, priority);
        // Scheduling work starts every thread of the pool that is missing, or throws.
        env.Schedule([](void*) {}, nullptr, priority);
    }
    keep_shared_timer_running();
}

// Runs `open`, a RocksDB open into `db`. A thread that cannot start, or memory that runs out, throws
// out of it once the database may be set in `db` but before the open has let go of what it holds of
// it (a close would wait on it for ever): such a database can be neither used nor closed, and is
// left as it is (its lock with it).
template <typename Open>
rocksdb::Status opening(rocksdb::DB*& db, Open open) {
    const held_cancellation held;
    try {
        return open();
    } catch (...) {
        db = nullptr;
        throw;
    }
}

// The reason given for memory that ran out: short enough to be made without an allocation.
constexpr const char* memory_ran_out = "memory ran out";

// The reason a writable open of a store that stopped in this process is refused.
constexpr const char* stopped_earlier = "it stopped earlier in this process, and only a new process can open it again";

// A thread that could not start, as an open's failure names it.
std::string thread_failure(const std::system_error& error) {
    return "Cannot start the store's background threads: " + error.code().message();
}

std::string schema_record_key() { return rocksdb_key::header_attribute("file_schema", 0); }

// RocksDB's text for a failed open. It wraps some failures of an open in a status of the same
// kind, and so would name the kind twice ("Corruption: Corruption: ...").
std::string status_text(const rocksdb::Status& status) {
    std::string text = status.ToString();
    const std::size_t colon = text.find(": ");
    if (colon != std::string::npos) {
        const std::size_t kind = colon + 2;
        if (text.compare(kind, kind, text, 0, kind) == 0) {
            text.erase(0, kind);
        }
    }
    return text;
}

void close(rocksdb::DB* db) noexcept {
    if (db != nullptr) {
        const held_cancellation held;
        db->Close().PermitUncheckedError();
        delete db;
    }
}

store_opening failed(rocksdb::DB* db, std::string failure) {
    close(db);
    return store_opening(std::move(failure));
}

// The database opened into `db`, taken behind its guard with `env`, which it was opened with.
store_opening guarded(rocksdb::DB*& db, bool read_only, std::shared_ptr<rocksdb::Env> env = {}) {
    const held_cancellation held;
    // Deleted before the environment should the guard not be made.
    std::unique_ptr<rocksdb::DB> opened(std::exchange(db, nullptr));
    store_opening taken;
    taken.db.reset(new guarded_database(opened.get(), read_only, std::move(env)));
    static_cast<void>(opened.release());
    return taken;
}

// Why no store can be made at `path`, or nothing when it is a missing or empty directory.
std::string refusal_to_create(const std::string& path) {
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (status.type() == fs::file_type::not_found) {
        return {};
    }
    if (error) {
        return error.message();
    }
    if (!fs::is_directory(status)) {
        return "the path is not a directory";
    }
    // The listing closes its directory within a noexcept constructor or destructor.
    const held_cancellation held;
    const fs::directory_iterator entries(path, error);
    if (error) {
        return error.message();
    }
    return entries == fs::directory_iterator() ? std::string() : "the directory is not empty";
}

// A directory of another file system mounted at `place` cannot be replaced by one made beside it.
bool is_mount_point(const fs::path& place) {
    struct stat own {};
    struct stat parent {};
    if (::stat(place.c_str(), &own) != 0) {
        return false;
    }
    if (::stat(folder_of(place).c_str(), &parent) != 0) {
        return false;
    }
    return own.st_dev != parent.st_dev || own.st_ino == parent.st_ino;
}

// A fresh hidden directory beside `place`, on its file system, that no other attempt uses: a
// directory left by an attempt that was killed is passed over, never reused or removed (it may
// be another process's, still at work).
fs::path make_hidden_sibling(const fs::path& place, std::error_code& error) {
    // The name stays within the file system's limit however long the store's own name is.
    constexpr std::size_t kept_name = 200;
    static std::atomic<unsigned> attempts{0};
    const std::string stem = "." + place.filename().string().substr(0, kept_name) + ".kestrum-creating-" +
                             std::to_string(::getpid()) + "-";
    for (;;) {
        fs::path sibling = folder_of(place) / (stem + std::to_string(attempts++));
        if (fs::create_directory(sibling, error)) {
            return sibling;
        }
        if (error && error != std::errc::file_exists) {
            return {};
        }
    }
}

// Makes a whole store in the empty directory `where`, its schema recorded and everything on
// disk: open, or the reason.
store_opening fill_new_store(const fs::path& where, const schema_definition& schema) {
    const rocksdb::Options options = store_options(true);
    rocksdb::DB* db = nullptr;
    try {
        start_background_threads(options);
        const rocksdb::Status status = opening(db, [&] { return rocksdb::DB::Open(options, where.string(), &db); });
        if (!status.ok()) {
            return failed(db, status_text(status));
        }
        // Called through its guard from here on, the database is kept as it is once a call threw.
        store_opening made = guarded(db, false);
        std::string names;
        serialize(names, std::vector<std::string>{schema.name()});
        // Put in a batch sized beforehand, as every edit's is (see pending_writes::batch_bytes).
        pending_writes record;
        record.put(schema_record_key(), std::move(names));
        rocksdb::WriteBatch batch(record.batch_bytes());
        record.write_to(batch);
        write_batch(*made.db, batch);
        rocksdb::FlushOptions flush;
        flush.wait = true;
        const rocksdb::Status flushed =
            made.db->with_database([&](rocksdb::DB& made_db) { return made_db.Flush(flush); });
        if (!flushed.ok()) {
            return store_opening(status_text(flushed));
        }
        return made;
    } catch (const std::system_error& e) {
        return failed(db, thread_failure(e));
    } catch (const std::exception& e) {
        return failed(db, e.what());
    }
}

// Closes the store just made: the reason when that fails.
std::string close_new_store(store_opening& made) {
    try {
        const rocksdb::Status closed = made.db->with_database([](rocksdb::DB& made_db) { return made_db.Close(); });
        delete made.db.release();
        return closed.ok() ? std::string() : status_text(closed);
    } catch (const std::exception& e) {
        return e.what();
    }
}

// `text` with each mention of `hidden`, where the store was made, said as `path`, where it goes.
std::string named_as(std::string text, const std::string& hidden, const std::string& path) {
    for (std::size_t at = text.find(hidden); at != std::string::npos; at = text.find(hidden, at + path.size())) {
        text.replace(at, hidden.size(), path);
    }
    return text;
}

// Why a finished store could not be moved onto `place`.
std::string refusal_to_move(const std::error_code& error) {
    if (error == std::errc::directory_not_empty || error == std::errc::file_exists) {
        return "the directory is not empty";
    }
    if (error == std::errc::not_a_directory) {
        return "the path is not a directory";
    }
    return "the new store cannot be moved into place: " + error.message();
}

// Makes the directory's entries, a renamed one among them, survive a loss of power.
void sync_directory(const fs::path& directory) noexcept {
    const held_cancellation held;
    const int descriptor = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor >= 0) {
        // The store is whole and in place either way; a failed sync only leaves its entry to the
        // file system's own schedule.
        static_cast<void>(::fsync(descriptor));
        ::close(descriptor);
    }
}

// A writer's flush, compaction or reopening records the files that replace others in the store's
// manifest, and then deletes those it replaced. A reader that found them named a moment before
// finds them gone, and one that read the manifest before the record and looked for the logs after
// the deletion misses the edits they held. The files of the store are therefore held open from
// before the open reads CURRENT and again after each read of the manifest (held_store_files): every
// table and log that the manifest, as read, still names was there after the read and is held, since
// the writer deletes a file only after recording what replaced it. An open fails for a file that is
// gone only when the writer made and replaced it between two of these moments; it then starts
// again. An open is taken as whole when the manifest did not move while it ran; the last attempt
// is taken as it comes. A failure that persists is the store's own and is given as RocksDB gives
// it. A writer changes its files in bursts (a close flushes, compacts and closes at once), so each
// attempt waits twice as long as the one before it for the burst to end.
constexpr int read_only_attempts = 16;
constexpr std::chrono::milliseconds longest_wait_between_attempts{64};

rocksdb::Status open_for_reading(rocksdb::Options options, const std::string& path, rocksdb::DB*& db,
                                 std::shared_ptr<rocksdb::Env>& env) {
    for (int attempt = 1;; ++attempt) {
        const auto held = std::make_shared<held_store_files>(path);
        env = rocksdb::NewCompositeEnv(held);
        options.env = env.get();
        const std::optional<manifest_position> before = manifest_position_of(path);
        held->hold_all();
        const rocksdb::Status status =
            opening(db, [&] { return rocksdb::DB::OpenForReadOnly(options, path, &db, false); });
        // What the open needed is open now; the rest need not stay.
        held->release();
        const bool raced = status.ok() ? !before || before != manifest_position_of(path)
                                       : is_missing_file_failure(status, path);
        if (!raced || attempt == read_only_attempts) {
            return status;
        }
        close(db);
        db = nullptr;
        std::this_thread::sleep_for(std::min(longest_wait_between_attempts, std::chrono::milliseconds{1LL << attempt}));
    }
}

} // namespace

fs::path place_of(const std::string& path) {
    fs::path place = path;
    while (!place.has_filename() && place.has_parent_path() && place != place.root_path()) {
        place = place.parent_path();
    }
    std::error_code error;
    if (place.filename() != "." && place.filename() != ".." && !fs::is_symlink(place, error)) {
        return place;
    }
    // Made absolute first: the folder of "." is the current one's parent, which "." does not name.
    // Without a current folder (it was removed) nothing can be made there, which the creation
    // reports.
    fs::path absolute = fs::absolute(place, error);
    if (error) {
        absolute = place;
    }
    const fs::path real = fs::weakly_canonical(absolute, error);
    return error ? absolute.lexically_normal() : real;
}

fs::path folder_of(const fs::path& place) { return place.has_parent_path() ? place.parent_path() : fs::path("."); }

// An open runs whole, with cancellation held off: one asked for before it takes effect at its
// entry, and one asked for meanwhile at the next library call's entry or the caller's own next
// cancellation point after it.
store_opening open_store(const std::string& path, bool read_only) {
    const library_call call;
    // A store that stopped in this process still holds its folder. RocksDB knows its lock by the
    // spelling of the path alone and would open the folder again under another spelling, so that two
    // databases would share it: the folder is known by its device and inode, before RocksDB.
    if (!read_only && stopped_in_this_process(path)) {
        return store_opening(stopped_earlier);
    }
    const rocksdb::Options options = store_options(false);
    rocksdb::DB* db = nullptr;
    std::shared_ptr<rocksdb::Env> env;
    try {
        start_background_threads(options);
        // A read-only open writes nothing, so it is what tells whether a store is there: a writable
        // open of a directory without one would leave a lock file, or the directory itself, behind.
        rocksdb::Status status = open_for_reading(options, path, db, env);
        if (!status.ok()) {
            return failed(db, status_text(status));
        }
        std::string schema;
        status = db->Get(rocksdb::ReadOptions(), schema_record_key(), &schema);
        if (status.IsNotFound()) {
            return failed(db, "the directory holds no store");
        }
        if (!status.ok()) {
            return failed(db, status_text(status));
        }
        if (read_only) {
            return guarded(db, true, std::move(env));
        }
        close(db);
        db = nullptr;
        status = opening(db, [&] { return rocksdb::DB::Open(options, path, &db); });
        if (!status.ok()) {
            return failed(db, status_text(status));
        }
        return guarded(db, false);
    } catch (const std::system_error& e) {
        return failed(db, thread_failure(e));
    }
}

namespace {

// The store just made at `place`, opened for writing.
store_opening open_new_store(const std::string& place) {
    rocksdb::DB* db = nullptr;
    try {
        const rocksdb::Options options = store_options(false);
        start_background_threads(options);
        const rocksdb::Status status = opening(db, [&] { return rocksdb::DB::Open(options, place, &db); });
        if (!status.ok()) {
            return failed(db, status_text(status));
        }
        return guarded(db, false);
    } catch (const std::system_error& e) {
        return failed(db, thread_failure(e));
    }
}

// Makes the store in the empty directory `folder` itself and returns it as first opened, `made`
// telling the folder by the identity it had as the making began. Until a storage takes it, a
// failure of any step removes what the making put in that folder; the folder is the caller's.
store_opening create_in_place(const std::string& folder, const schema_definition& schema,
                              std::optional<made_store>& made) {
    std::error_code error;
    if (!fs::is_directory(fs::status(folder, error))) {
        return store_opening("the directory does not exist");
    }
    // A database that stopped there may still work in it.
    if (stopped_in_this_process(folder)) {
        return store_opening(stopped_earlier);
    }
    made = place_of_creation(folder, store_creation::in_place);
    made->identity = identity_of(folder);
    if (!made->identity) {
        return store_opening(std::generic_category().message(errno));
    }
    store_opening opened = fill_new_store(folder, schema);
    if (opened.db == nullptr) {
        undo_creation(*made);
    } else {
        opened.made_at = *made;
    }
    return opened;
}

// Makes the store in a hidden directory beside `place` and renames it onto `place`, recording in
// `made` the identity of the directory as it was made: the reason when that fails, after which
// nothing is left beside it.
std::string create_beside(const std::string& path, const fs::path& place, const schema_definition& schema,
                          made_store& made) {
    if (is_mount_point(place)) {
        return "the directory is a mount point";
    }
    std::error_code error;
    const fs::path sibling = make_hidden_sibling(place, error);
    if (error) {
        return "no directory can be made beside it: " + error.message();
    }
    std::string failure;
    try {
        made.identity = identity_of(sibling.string());
        if (!made.identity) {
            failure = "no directory can be made beside it: " + std::generic_category().message(errno);
        } else {
            store_opening filled = fill_new_store(sibling, schema);
            failure = filled.db == nullptr ? filled.failure : close_new_store(filled);
            failure = named_as(std::move(failure), sibling.string(), path);
        }
        if (failure.empty()) {
            // An empty directory that is replaced keeps its permissions.
            if (const fs::file_status existing = fs::status(place, error); fs::is_directory(existing)) {
                fs::permissions(sibling, existing.permissions(), error);
            }
            fs::rename(sibling, place, error);
            if (error) {
                failure = refusal_to_move(error);
            }
        }
    } catch (const std::bad_alloc&) {
        failure = memory_ran_out;
    }
    if (!failure.empty()) {
        fs::remove_all(sibling, error);
    }
    return failure;
}

// Removes the entries of the directory open at `folder` (see undo_creation): no link is followed
// and no name outside it resolved; what cannot be removed is left. Entries are removed as
// they are read, pass after pass, until a pass finds none left that it can remove.
void remove_entries(int folder) noexcept {
    // A descriptor of its own for the listing, which closedir() closes; not inherited by a program
    // that another thread starts meanwhile.
    const int listed = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    DIR* const entries = listed < 0 ? nullptr : ::fdopendir(listed);
    if (entries == nullptr) {
        if (listed >= 0) {
            ::close(listed);
        }
        return;
    }
    for (bool removed = true; removed;) {
        removed = false;
        ::rewinddir(entries);
        while (const dirent* entry = ::readdir(entries)) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") {
                continue;
            }
            bool gone = ::unlinkat(folder, entry->d_name, 0) == 0;
            if (!gone && errno == EISDIR) {
                const int inner = ::openat(folder, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (inner >= 0) {
                    remove_entries(inner);
                    ::close(inner);
                }
                gone = ::unlinkat(folder, entry->d_name, AT_REMOVEDIR) == 0;
            }
            removed = removed || gone;
        }
    }
    ::closedir(entries);
}

} // namespace

store_opening::~store_opening() {
    if (db != nullptr && !made_at.folder.empty()) {
        db.reset();
        undo_creation(made_at);
    }
}

namespace {

bool is_missing(const fs::path& place) {
    struct stat found {};
    return ::lstat(place.c_str(), &found) != 0 && errno == ENOENT;
}

} // namespace

made_store place_of_creation(const std::string& path, store_creation creation) {
    if (creation == store_creation::in_place) {
        return {path, false, std::nullopt};
    }
    const fs::path place = place_of(path);
    return {place.string(), is_missing(place), std::nullopt};
}

std::optional<std::pair<dev_t, ino_t>> identity_of(const std::string& folder) noexcept {
    const held_cancellation held;
    const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) {
        return std::nullopt;
    }
    struct stat found {};
    const bool known = ::fstat(descriptor, &found) == 0;
    const int reason = errno;
    ::close(descriptor);
    errno = reason;
    return known ? std::optional(std::pair{found.st_dev, found.st_ino}) : std::nullopt;
}

void undo_creation(const made_store& made) noexcept {
    // Without the identity of the folder made, the folder now at the name may be anybody's.
    if (!made.identity) {
        return;
    }
    // Reached from destructors too: its opens and closes never act on a cancellation.
    const held_cancellation held;
    const int descriptor = ::open(made.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) {
        return;
    }
    struct stat folder {};
    const bool same = ::fstat(descriptor, &folder) == 0 && *made.identity == std::pair{folder.st_dev, folder.st_ino};
    if (same) {
        remove_entries(descriptor);
    }
    ::close(descriptor);
    if (same && made.folder_made) {
        ::rmdir(made.folder.c_str());
    }
}

// A creation runs whole, as an open does (see open_store), so that it leaves the store whole or
// absent and a folder it made the store in empty after a failure.
store_opening create_store(const std::string& path, const schema_definition& schema, store_creation creation) {
    const library_call call;
    // Where the store is once it is at the path, which any later failure takes it out of again.
    std::optional<made_store> made;
    try {
        if (std::string refusal = refusal_to_create(path); !refusal.empty()) {
            return store_opening(std::move(refusal));
        }
        if (creation == store_creation::in_place) {
            return create_in_place(path, schema, made);
        }
        // The store is made whole where nobody looks for it and then moved into place with one
        // rename, so that the path holds, at every moment, either what it held before or a whole
        // store: a process killed while it makes the store leaves no directory that is neither.
        const fs::path place = place_of(path);
        made_store beside = place_of_creation(path, creation);
        if (std::string failure = create_beside(path, place, schema, beside); !failure.empty()) {
            return store_opening(std::move(failure));
        }
        made = std::move(beside);
        sync_directory(folder_of(place));
        store_opening opened = open_new_store(place.string());
        if (opened.db == nullptr) {
            undo_creation(*made);
        } else {
            opened.made_at = std::move(*made);
        }
        return opened;
    } catch (const std::bad_alloc&) {
        if (made) {
            undo_creation(*made);
        }
        return store_opening(memory_ran_out);
    }
}

} // namespace kestrum::impl
