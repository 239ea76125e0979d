/*
 * Lets a reader open a store and go on reading it while a writer deletes or renames files in its
 * folder. `hold_all` opens the replaceable files it finds and keeps their descriptors by name in
 * `held_`, under `mutex_`. Opens, listings, existence checks and size queries for the store's
 * folder look there first and otherwise go to the wrapped file system. Listing the folder and
 * reading a manifest both call `hold_all`, so the set grows as the store is opened. An opened file
 * gets a duplicate descriptor of its own, which `release` does not close.
 */
#include "store/held_store_files.h"

#include "kestrum/library_call.h"

#include <rocksdb/env.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrum::impl {

namespace {

// Tables, logs, manifests and options, and the temporary files a writer renames: the files a
// writer deletes or renames once it has replaced them. CURRENT, which a writer replaces by a
// rename, is always read as it is now.
bool is_replaced_file(std::string_view name) {
    // "000012.sst" and "MANIFEST-000005" match; "CURRENT" and "LOCK" do not, so they are never
    // held and go to the wrapped file system.
    const auto ends_with = [&](std::string_view end) { return name.ends_with(end); };
    return name.starts_with("MANIFEST-") || name.starts_with("OPTIONS-") || ends_with(".sst") || ends_with(".ldb") ||
           ends_with(".log") || ends_with(".dbtmp");
}

// The result points into `path` and must not outlive it. "db/000012.sst" gives "000012.sst".
std::string_view file_name_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A folder's path as paths of it are compared: without "." or doubled and trailing slashes.
std::string folder_key(const std::filesystem::path& folder) {
    // Works on the text alone, without resolving links or making a path absolute. "db/./a//"
    // normalises to "db/a/", which has no file name, so its parent "db/a" is taken. "/" has no
    // relative part and is kept, and the empty parent of a bare file name becomes ".".
    std::filesystem::path normal = folder.lexically_normal();
    if (!normal.has_filename() && normal.has_relative_path()) {
        normal = normal.parent_path();
    }
    return normal.empty() ? std::string(".") : normal.string();
}

// Reads `errno`, so it must be called straight after the call that failed.
rocksdb::IOStatus read_failure(const std::string& what) {
    return rocksdb::IOStatus::IOError(what, std::strerror(errno));
}

// Reads up to `n` bytes at `offset`, fewer only at the end of the file.
rocksdb::IOStatus read_at(int descriptor, std::uint64_t offset, std::size_t n, rocksdb::Slice* result,
                          char* scratch) {
    // One `pread` may give less than was asked. For 100 bytes at offset 50, a first read of 60
    // leads to a second of 40 bytes at offset 110. Zero means the end of the file, and what was
    // got so far is still a success.
    std::size_t got = 0;
    while (got < n) {
        const ssize_t read = ::pread(descriptor, scratch + got, n - got, static_cast<off_t>(offset + got));
        if (read < 0) {
            if (errno == EINTR) {
                continue;
            }
            return read_failure("While reading a held store file");
        }
        if (read == 0) {
            break;
        }
        got += static_cast<std::size_t>(read);
    }
    *result = rocksdb::Slice(scratch, got);
    return rocksdb::IOStatus::OK();
}

// Owns its descriptor and is not copyable, as a copy would close the same number twice. Reads
// carry their own offset and change nothing in the object, so threads can share it.
class held_random_access_file : public rocksdb::FSRandomAccessFile {
public:
    explicit held_random_access_file(int descriptor) : descriptor_(descriptor) {}
    held_random_access_file(const held_random_access_file&) = delete;
    held_random_access_file& operator=(const held_random_access_file&) = delete;
    ~held_random_access_file() override {
        const held_cancellation held;
        ::close(descriptor_);
    }

    rocksdb::IOStatus Read(std::uint64_t offset, std::size_t n, const rocksdb::IOOptions&, rocksdb::Slice* result,
                           char* scratch, rocksdb::IODebugContext*) const override {
        const held_cancellation held;
        return read_at(descriptor_, offset, n, result, scratch);
    }
    // As RocksDB's own files do: the system reads ahead, and RocksDB counts and reads each block
    // itself rather than through a buffer of its own.
    rocksdb::IOStatus Prefetch(std::uint64_t offset, std::size_t n, const rocksdb::IOOptions&,
                               rocksdb::IODebugContext*) override {
        if (::readahead(descriptor_, static_cast<off64_t>(offset), n) != 0) {
            return read_failure("While reading ahead in a held store file");
        }
        return rocksdb::IOStatus::OK();
    }

private:
    int descriptor_;
};

// Keeps its position in `offset_` rather than in the descriptor: duplicates of one descriptor
// share the system's file position, so two readers of the same held file would otherwise move each
// other.
class held_sequential_file : public rocksdb::FSSequentialFile {
public:
    explicit held_sequential_file(int descriptor) : descriptor_(descriptor) {}
    held_sequential_file(const held_sequential_file&) = delete;
    held_sequential_file& operator=(const held_sequential_file&) = delete;
    ~held_sequential_file() override {
        const held_cancellation held;
        ::close(descriptor_);
    }

    rocksdb::IOStatus Read(std::size_t n, const rocksdb::IOOptions&, rocksdb::Slice* result, char* scratch,
                           rocksdb::IODebugContext*) override {
        rocksdb::IOStatus status = read_at(descriptor_, offset_, n, result, scratch);
        offset_ += result->size();
        return status;
    }
    rocksdb::IOStatus Skip(std::uint64_t n) override {
        offset_ += n;
        return rocksdb::IOStatus::OK();
    }

private:
    int descriptor_;
    std::uint64_t offset_ = 0;
};

// A manifest whose every read is followed by holding the store's files.
class holding_manifest : public rocksdb::FSSequentialFile {
public:
    // Owns `manifest` but only points to `files`, which must outlive this object because each read
    // calls it.
    holding_manifest(std::unique_ptr<rocksdb::FSSequentialFile> manifest, held_store_files& files)
        : manifest_(std::move(manifest)), files_(&files) {}

    rocksdb::IOStatus Read(std::size_t n, const rocksdb::IOOptions& options, rocksdb::Slice* result, char* scratch,
                           rocksdb::IODebugContext* debug) override {
        rocksdb::IOStatus status = manifest_->Read(n, options, result, scratch, debug);
        // A manifest names the tables RocksDB opens next, so they are held as soon as it has been
        // read. The read's status is returned whatever the holding managed.
        files_->hold_all();
        return status;
    }
    rocksdb::IOStatus Skip(std::uint64_t n) override { return manifest_->Skip(n); }

private:
    std::unique_ptr<rocksdb::FSSequentialFile> manifest_;
    held_store_files* files_;
};

} // namespace

// Members are initialised in the order they are declared, so `directory_` must stay declared
// before `directory_key_`, which is computed from it.
held_store_files::held_store_files(std::string directory)
    : rocksdb::FileSystemWrapper(rocksdb::FileSystem::Default()),
      directory_(std::move(directory)),
      directory_key_(folder_key(directory_)) {}

bool held_store_files::in_store_folder(const std::filesystem::path& folder) const {
    return folder_key(folder) == directory_key_;
}

std::optional<std::string_view> held_store_files::store_file_name(const std::string& path) const {
    if (!in_store_folder(std::filesystem::path(path).parent_path())) {
        return std::nullopt;
    }
    return file_name_of(path);
}

held_store_files::~held_store_files() { release(); }

// Adds to what is held and drops nothing; a name already held keeps its first descriptor. A folder
// that cannot be opened leaves the set as it was, without an error.
void held_store_files::hold_all() {
    const held_cancellation held;
    DIR* listing = ::opendir(directory_.c_str());
    if (listing == nullptr) {
        return;
    }
    std::lock_guard lock(mutex_);
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (!is_replaced_file(name) || held_.find(name) != held_.end()) {
            continue;
        }
        // Once open, the file stays readable through the descriptor even after the writer deletes
        // or renames it. A file that went between the listing and this open gives a negative
        // descriptor and is left out.
        const int descriptor = ::openat(::dirfd(listing), entry->d_name, O_RDONLY | O_CLOEXEC);
        if (descriptor >= 0) {
            held_.emplace(name, descriptor);
        }
    }
    ::closedir(listing);
}

// Clearing the map makes a second call, such as the destructor's after an explicit one, find
// nothing to close twice.
void held_store_files::release() noexcept {
    const held_cancellation held;
    std::lock_guard lock(mutex_);
    for (const auto& [name, descriptor] : held_) {
        ::close(descriptor);
    }
    held_.clear();
}

// Returns a duplicate that the caller owns and must close, or -1 when the file is not held or
// cannot be duplicated; callers then open it by name. The lock keeps `release` from closing the
// descriptor before it is duplicated.
int held_store_files::held_descriptor(const std::string& name) const {
    const std::optional<std::string_view> in_store = store_file_name(name);
    if (!in_store) {
        return -1;
    }
    std::lock_guard lock(mutex_);
    const auto found = held_.find(*in_store);
    return found == held_.end() ? -1 : ::fcntl(found->second, F_DUPFD_CLOEXEC, 0);
}

rocksdb::IOStatus held_store_files::NewSequentialFile(const std::string& name, const rocksdb::FileOptions& options,
                                                      std::unique_ptr<rocksdb::FSSequentialFile>* file,
                                                      rocksdb::IODebugContext* debug) {
    std::unique_ptr<rocksdb::FSSequentialFile> opened;
    if (const int descriptor = held_descriptor(name); descriptor >= 0) {
        opened = std::make_unique<held_sequential_file>(descriptor);
    } else if (rocksdb::IOStatus status = target()->NewSequentialFile(name, options, &opened, debug); !status.ok()) {
        return status;
    }
    // A manifest is wrapped whether it came from the held files or from the wrapped file system,
    // so the first open, with nothing held yet, starts the holding too.
    if (const std::optional<std::string_view> in_store = store_file_name(name);
        in_store && in_store->starts_with("MANIFEST-")) {
        opened = std::make_unique<holding_manifest>(std::move(opened), *this);
    }
    *file = std::move(opened);
    return rocksdb::IOStatus::OK();
}

rocksdb::IOStatus held_store_files::NewRandomAccessFile(const std::string& name, const rocksdb::FileOptions& options,
                                                        std::unique_ptr<rocksdb::FSRandomAccessFile>* file,
                                                        rocksdb::IODebugContext* debug) {
    const held_cancellation held;
    if (const int descriptor = held_descriptor(name); descriptor >= 0) {
        *file = std::make_unique<held_random_access_file>(descriptor);
        return rocksdb::IOStatus::OK();
    }
    return target()->NewRandomAccessFile(name, options, file, debug);
}

rocksdb::IOStatus held_store_files::GetChildren(const std::string& directory, const rocksdb::IOOptions& options,
                                                std::vector<std::string>* names, rocksdb::IODebugContext* debug) {
    if (!in_store_folder(directory)) {
        return target()->GetChildren(directory, options, names, debug);
    }
    // Of the files a writer replaces, only the held ones are listed: a listed file that the
    // writer deleted before it was looked at would fail the open.
    hold_all();
    rocksdb::IOStatus status = target()->GetChildren(directory, options, names, debug);
    if (!status.ok()) {
        return status;
    }
    // Suppose 000009.sst is held but since deleted, and 000015.sst appeared after `hold_all`. The
    // names found are CURRENT and 000015.sst; the erase leaves CURRENT, and the loop adds
    // 000009.sst. Erasing first also keeps held files from being listed twice.
    std::erase_if(*names, [](const std::string& name) { return is_replaced_file(name); });
    std::lock_guard lock(mutex_);
    for (const auto& [name, descriptor] : held_) {
        names->push_back(name);
    }
    return status;
}

rocksdb::IOStatus held_store_files::FileExists(const std::string& name, const rocksdb::IOOptions& options,
                                               rocksdb::IODebugContext* debug) {
    const std::optional<std::string_view> in_store = store_file_name(name);
    // A held file exists for the reader even when the folder no longer has it. The lock is let go
    // before the wrapped file system is asked, so other threads need not wait for that call.
    std::unique_lock lock(mutex_);
    if (in_store && held_.find(*in_store) != held_.end()) {
        return rocksdb::IOStatus::OK();
    }
    lock.unlock();
    return target()->FileExists(name, options, debug);
}

rocksdb::IOStatus held_store_files::GetFileSize(const std::string& name, const rocksdb::IOOptions& options,
                                                std::uint64_t* size, rocksdb::IODebugContext* debug) {
    const std::optional<std::string_view> in_store = store_file_name(name);
    std::unique_lock lock(mutex_);
    // The size comes from the descriptor, since the name may be gone. The lock stays on through
    // `fstat` so that `release` cannot close the descriptor meanwhile.
    if (const auto found = in_store ? held_.find(*in_store) : held_.end(); found != held_.end()) {
        struct stat status {};
        if (::fstat(found->second, &status) != 0) {
            return read_failure("While looking at a held store file");
        }
        *size = static_cast<std::uint64_t>(status.st_size);
        return rocksdb::IOStatus::OK();
    }
    lock.unlock();
    return target()->GetFileSize(name, options, size, debug);
}

} // namespace kestrum::impl
