#pragma once

// The files of a store held open for one read-only open beside a writer. A writer's flush,
// compaction or reopening records the files that replace others in the store's manifest and then
// deletes those it replaced, so an open that found a table, log or manifest named a moment before
// may find it gone. Held open, a deleted file stays readable: the open reads it through the
// descriptor taken while it was there, and lists it among the store's files.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <rocksdb/file_system.h>

namespace kestrum::impl {

class held_store_files : public rocksdb::FileSystemWrapper {
public:
    explicit held_store_files(std::string directory);
    held_store_files(const held_store_files&) = delete;
    held_store_files& operator=(const held_store_files&) = delete;
    ~held_store_files() override;

    const char* Name() const override { return "kestrum.held_store_files"; }

    // Holds every table, log, manifest and options file of the store not held yet; a file that is
    // gone before it is opened is passed over.
    void hold_all();
    // Gives back every descriptor held; files already opened through them stay readable.
    void release() noexcept;

    // A held file is read through its descriptor. Each read of a manifest holds every file that is
    // there after it, so every table and log that the manifest's records name, as far as they have
    // been read, is held unless a later record replaced it.
    rocksdb::IOStatus NewSequentialFile(const std::string& name, const rocksdb::FileOptions& options,
                                        std::unique_ptr<rocksdb::FSSequentialFile>* file,
                                        rocksdb::IODebugContext* debug) override;
    rocksdb::IOStatus NewRandomAccessFile(const std::string& name, const rocksdb::FileOptions& options,
                                          std::unique_ptr<rocksdb::FSRandomAccessFile>* file,
                                          rocksdb::IODebugContext* debug) override;
    // The store's files, those that a writer replaces only as far as they are held (all that are
    // there are held first). Any other folder is listed as it is.
    rocksdb::IOStatus GetChildren(const std::string& directory, const rocksdb::IOOptions& options,
                                  std::vector<std::string>* names, rocksdb::IODebugContext* debug) override;
    rocksdb::IOStatus FileExists(const std::string& name, const rocksdb::IOOptions& options,
                                 rocksdb::IODebugContext* debug) override;
    rocksdb::IOStatus GetFileSize(const std::string& name, const rocksdb::IOOptions& options, std::uint64_t* size,
                                  rocksdb::IODebugContext* debug) override;

private:
    // Whether `folder` names the store's directory, as RocksDB writes it.
    bool in_store_folder(const std::filesystem::path& folder) const;
    // The name of the file at `path` when it lies in the store's directory.
    std::optional<std::string_view> store_file_name(const std::string& path) const;
    // A new descriptor of the held file at `name`, or -1 when it is none (a file of another folder
    // with the name of a held one included).
    int held_descriptor(const std::string& name) const;

    std::string directory_;
    // The store's directory as folders are compared with it.
    std::string directory_key_;
    mutable std::mutex mutex_;
    // Descriptors by file name, of files of the store's directory.
    std::map<std::string, int, std::less<>> held_;
};

} // namespace kestrum::impl
