// RocksDB's interface of the guard: each call reaches the database through `guarded`.

#include "store/guarded_database.h"

namespace kestrum::impl {

rocksdb::Status guarded_database::CreateColumnFamily(const rocksdb::ColumnFamilyOptions& options,
                                                     const std::string& column_family_name,
                                                     rocksdb::ColumnFamilyHandle** handle) {
    return guarded([&] { return db_->CreateColumnFamily(options, column_family_name, handle); });
}

rocksdb::Status guarded_database::CreateColumnFamilies(const rocksdb::ColumnFamilyOptions& options,
                                                       const std::vector<std::string>& column_family_names,
                                                       std::vector<rocksdb::ColumnFamilyHandle*>* handles) {
    return guarded([&] { return db_->CreateColumnFamilies(options, column_family_names, handles); });
}

rocksdb::Status guarded_database::CreateColumnFamilies(
    const std::vector<rocksdb::ColumnFamilyDescriptor>& column_families,
    std::vector<rocksdb::ColumnFamilyHandle*>* handles) {
    return guarded([&] { return db_->CreateColumnFamilies(column_families, handles); });
}

rocksdb::Status guarded_database::DropColumnFamily(rocksdb::ColumnFamilyHandle* column_family) {
    return guarded([&] { return db_->DropColumnFamily(column_family); });
}

rocksdb::Status guarded_database::DropColumnFamilies(const std::vector<rocksdb::ColumnFamilyHandle*>& column_families) {
    return guarded([&] { return db_->DropColumnFamilies(column_families); });
}

rocksdb::Status guarded_database::DestroyColumnFamilyHandle(rocksdb::ColumnFamilyHandle* column_family) {
    // A release, which a destructor may make, never unwinds on a cancellation.
    const held_cancellation held;
    return guarded([&] { return db_->DestroyColumnFamilyHandle(column_family); });
}

rocksdb::Status guarded_database::Put(const rocksdb::WriteOptions& options, rocksdb::ColumnFamilyHandle* column_family,
                                      const rocksdb::Slice& key, const rocksdb::Slice& val) {
    return guarded([&] { return db_->Put(options, column_family, key, val); });
}

rocksdb::Status guarded_database::Put(const rocksdb::WriteOptions& options, rocksdb::ColumnFamilyHandle* column_family,
                                      const rocksdb::Slice& key, const rocksdb::Slice& ts, const rocksdb::Slice& val) {
    return guarded([&] { return db_->Put(options, column_family, key, ts, val); });
}

rocksdb::Status guarded_database::PutEntity(const rocksdb::WriteOptions& options,
                                            rocksdb::ColumnFamilyHandle* column_family, const rocksdb::Slice& key,
                                            const rocksdb::WideColumns& columns) {
    return guarded([&] { return db_->PutEntity(options, column_family, key, columns); });
}

rocksdb::Status guarded_database::Get(const rocksdb::ReadOptions& options, rocksdb::ColumnFamilyHandle* column_family,
                                      const rocksdb::Slice& key, rocksdb::PinnableSlice* value) {
    return guarded([&] { return db_->Get(options, column_family, key, value); });
}

rocksdb::Status guarded_database::GetEntity(const rocksdb::ReadOptions& options,
                                            rocksdb::ColumnFamilyHandle* column_family, const rocksdb::Slice& key,
                                            rocksdb::PinnableWideColumns* columns) {
    return guarded([&] { return db_->GetEntity(options, column_family, key, columns); });
}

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

std::vector<rocksdb::Status> guarded_database::MultiGet(const rocksdb::ReadOptions& options,
                                                        const std::vector<rocksdb::ColumnFamilyHandle*>& column_family,
                                                        const std::vector<rocksdb::Slice>& keys,
                                                        std::vector<std::string>* values) {
    return guarded([&] { return db_->MultiGet(options, column_family, keys, values); });
}

void guarded_database::MultiGet(const rocksdb::ReadOptions& options, rocksdb::ColumnFamilyHandle* column_family,
                                const std::size_t num_keys, const rocksdb::Slice* keys, rocksdb::PinnableSlice* values,
                                rocksdb::Status* statuses, const bool sorted_input) {
    guarded([&] { return db_->MultiGet(options, column_family, num_keys, keys, values, statuses, sorted_input); });
}

rocksdb::Status guarded_database::IngestExternalFile(rocksdb::ColumnFamilyHandle* column_family,
                                                     const std::vector<std::string>& external_files,
                                                     const rocksdb::IngestExternalFileOptions& options) {
    return guarded([&] { return db_->IngestExternalFile(column_family, external_files, options); });
}

rocksdb::Status guarded_database::IngestExternalFiles(const std::vector<rocksdb::IngestExternalFileArg>& args) {
    return guarded([&] { return db_->IngestExternalFiles(args); });
}

rocksdb::Status guarded_database::CreateColumnFamilyWithImport(const rocksdb::ColumnFamilyOptions& options,
                                                               const std::string& column_family_name,
                                                               const rocksdb::ImportColumnFamilyOptions& import_options,
                                                               const rocksdb::ExportImportFilesMetaData& metadata,
                                                               rocksdb::ColumnFamilyHandle** handle) {
    return guarded([&] {
        return db_->CreateColumnFamilyWithImport(options, column_family_name, import_options, metadata, handle);
    });
}

rocksdb::Status guarded_database::VerifyFileChecksums(const rocksdb::ReadOptions& read_opts) {
    return guarded([&] { return db_->VerifyFileChecksums(read_opts); });
}

rocksdb::Status guarded_database::VerifyChecksum() {
    return guarded([&] { return db_->VerifyChecksum(); });
}

rocksdb::Status guarded_database::VerifyChecksum(const rocksdb::ReadOptions& options) {
    return guarded([&] { return db_->VerifyChecksum(options); });
}

bool guarded_database::KeyMayExist(const rocksdb::ReadOptions& options, rocksdb::ColumnFamilyHandle* column_family,
                                   const rocksdb::Slice& key, std::string* value, bool* value_found) {
    return guarded([&] { return db_->KeyMayExist(options, column_family, key, value, value_found); });
}

rocksdb::Status guarded_database::Delete(const rocksdb::WriteOptions& wopts, rocksdb::ColumnFamilyHandle* column_family,
                                         const rocksdb::Slice& key) {
    return guarded([&] { return db_->Delete(wopts, column_family, key); });
}

rocksdb::Status guarded_database::Delete(const rocksdb::WriteOptions& wopts, rocksdb::ColumnFamilyHandle* column_family,
                                         const rocksdb::Slice& key, const rocksdb::Slice& ts) {
    return guarded([&] { return db_->Delete(wopts, column_family, key, ts); });
}

rocksdb::Status guarded_database::SingleDelete(const rocksdb::WriteOptions& wopts,
                                               rocksdb::ColumnFamilyHandle* column_family, const rocksdb::Slice& key) {
    return guarded([&] { return db_->SingleDelete(wopts, column_family, key); });
}

rocksdb::Status guarded_database::SingleDelete(const rocksdb::WriteOptions& wopts,
                                               rocksdb::ColumnFamilyHandle* column_family, const rocksdb::Slice& key,
                                               const rocksdb::Slice& ts) {
    return guarded([&] { return db_->SingleDelete(wopts, column_family, key, ts); });
}

rocksdb::Status guarded_database::DeleteRange(const rocksdb::WriteOptions& wopts,
                                              rocksdb::ColumnFamilyHandle* column_family,
                                              const rocksdb::Slice& start_key, const rocksdb::Slice& end_key) {
    return guarded([&] { return db_->DeleteRange(wopts, column_family, start_key, end_key); });
}

rocksdb::Status guarded_database::Merge(const rocksdb::WriteOptions& options,
                                        rocksdb::ColumnFamilyHandle* column_family, const rocksdb::Slice& key,
                                        const rocksdb::Slice& value) {
    return guarded([&] { return db_->Merge(options, column_family, key, value); });
}

rocksdb::Status guarded_database::Write(const rocksdb::WriteOptions& opts, rocksdb::WriteBatch* updates) {
    return guarded([&] { return db_->Write(opts, updates); });
}

const rocksdb::Snapshot* guarded_database::GetSnapshot() {
    return guarded([&] { return db_->GetSnapshot(); });
}

void guarded_database::ReleaseSnapshot(const rocksdb::Snapshot* snapshot) {
    // A release, which a destructor may make, never unwinds on a cancellation.
    const held_cancellation held;
    guarded([&] { return db_->ReleaseSnapshot(snapshot); });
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

rocksdb::Status guarded_database::CompactRange(const rocksdb::CompactRangeOptions& options,
                                               rocksdb::ColumnFamilyHandle* column_family, const rocksdb::Slice* begin,
                                               const rocksdb::Slice* end) {
    return guarded([&] { return db_->CompactRange(options, column_family, begin, end); });
}

rocksdb::Status guarded_database::CompactFiles(const rocksdb::CompactionOptions& compact_options,
                                               rocksdb::ColumnFamilyHandle* column_family,
                                               const std::vector<std::string>& input_file_names, const int output_level,
                                               const int output_path_id,
                                               std::vector<std::string>* const output_file_names,
                                               rocksdb::CompactionJobInfo* compaction_job_info) {
    return guarded([&] {
        return db_->CompactFiles(compact_options, column_family, input_file_names, output_level, output_path_id,
                                 output_file_names, compaction_job_info);
    });
}

rocksdb::Status guarded_database::PauseBackgroundWork() {
    return guarded([&] { return db_->PauseBackgroundWork(); });
}

rocksdb::Status guarded_database::ContinueBackgroundWork() {
    return guarded([&] { return db_->ContinueBackgroundWork(); });
}

rocksdb::Status guarded_database::EnableAutoCompaction(
    const std::vector<rocksdb::ColumnFamilyHandle*>& column_family_handles) {
    return guarded([&] { return db_->EnableAutoCompaction(column_family_handles); });
}

void guarded_database::EnableManualCompaction() {
    guarded([&] { return db_->EnableManualCompaction(); });
}

void guarded_database::DisableManualCompaction() {
    guarded([&] { return db_->DisableManualCompaction(); });
}

int guarded_database::NumberLevels(rocksdb::ColumnFamilyHandle* column_family) {
    return guarded([&] { return db_->NumberLevels(column_family); });
}

int guarded_database::MaxMemCompactionLevel(rocksdb::ColumnFamilyHandle* column_family) {
    return guarded([&] { return db_->MaxMemCompactionLevel(column_family); });
}

int guarded_database::Level0StopWriteTrigger(rocksdb::ColumnFamilyHandle* column_family) {
    return guarded([&] { return db_->Level0StopWriteTrigger(column_family); });
}

const std::string& guarded_database::GetName() const {
    return guarded([&]() -> decltype(auto) { return db_->GetName(); });
}

rocksdb::Env* guarded_database::GetEnv() const {
    return guarded([&] { return db_->GetEnv(); });
}

rocksdb::FileSystem* guarded_database::GetFileSystem() const {
    return guarded([&] { return db_->GetFileSystem(); });
}

rocksdb::Options guarded_database::GetOptions(rocksdb::ColumnFamilyHandle* column_family) const {
    return guarded([&] { return db_->GetOptions(column_family); });
}

rocksdb::DBOptions guarded_database::GetDBOptions() const {
    return guarded([&] { return db_->GetDBOptions(); });
}

rocksdb::Status guarded_database::Flush(const rocksdb::FlushOptions& fopts,
                                        rocksdb::ColumnFamilyHandle* column_family) {
    return guarded([&] { return db_->Flush(fopts, column_family); });
}

rocksdb::Status guarded_database::Flush(const rocksdb::FlushOptions& fopts,
                                        const std::vector<rocksdb::ColumnFamilyHandle*>& column_families) {
    return guarded([&] { return db_->Flush(fopts, column_families); });
}

rocksdb::Status guarded_database::SyncWAL() {
    return guarded([&] { return db_->SyncWAL(); });
}

rocksdb::Status guarded_database::FlushWAL(bool sync) {
    return guarded([&] { return db_->FlushWAL(sync); });
}

rocksdb::Status guarded_database::LockWAL() {
    return guarded([&] { return db_->LockWAL(); });
}

rocksdb::Status guarded_database::UnlockWAL() {
    return guarded([&] { return db_->UnlockWAL(); });
}

rocksdb::Status guarded_database::DisableFileDeletions() {
    return guarded([&] { return db_->DisableFileDeletions(); });
}

rocksdb::Status guarded_database::EnableFileDeletions(bool force) {
    return guarded([&] { return db_->EnableFileDeletions(force); });
}

void guarded_database::GetLiveFilesMetaData(std::vector<rocksdb::LiveFileMetaData>* metadata) {
    guarded([&] { db_->GetLiveFilesMetaData(metadata); });
}

rocksdb::Status guarded_database::GetLiveFilesChecksumInfo(rocksdb::FileChecksumList* checksum_list) {
    return guarded([&] { return db_->GetLiveFilesChecksumInfo(checksum_list); });
}

rocksdb::Status guarded_database::GetLiveFilesStorageInfo(const rocksdb::LiveFilesStorageInfoOptions& opts,
                                                          std::vector<rocksdb::LiveFileStorageInfo>* files) {
    return guarded([&] { return db_->GetLiveFilesStorageInfo(opts, files); });
}

void guarded_database::GetColumnFamilyMetaData(rocksdb::ColumnFamilyHandle* column_family,
                                               rocksdb::ColumnFamilyMetaData* cf_meta) {
    guarded([&] { db_->GetColumnFamilyMetaData(column_family, cf_meta); });
}

rocksdb::Status guarded_database::StartBlockCacheTrace(const rocksdb::TraceOptions& trace_options,
                                                       std::unique_ptr<rocksdb::TraceWriter>&& trace_writer) {
    return guarded([&] { return db_->StartBlockCacheTrace(trace_options, std::move(trace_writer)); });
}

rocksdb::Status guarded_database::StartBlockCacheTrace(const rocksdb::BlockCacheTraceOptions& options,
                                                       std::unique_ptr<rocksdb::BlockCacheTraceWriter>&& trace_writer) {
    return guarded([&] { return db_->StartBlockCacheTrace(options, std::move(trace_writer)); });
}

rocksdb::Status guarded_database::EndBlockCacheTrace() {
    return guarded([&] { return db_->EndBlockCacheTrace(); });
}

rocksdb::Status guarded_database::StartIOTrace(const rocksdb::TraceOptions& options,
                                               std::unique_ptr<rocksdb::TraceWriter>&& trace_writer) {
    return guarded([&] { return db_->StartIOTrace(options, std::move(trace_writer)); });
}

rocksdb::Status guarded_database::EndIOTrace() {
    return guarded([&] { return db_->EndIOTrace(); });
}

rocksdb::Status guarded_database::StartTrace(const rocksdb::TraceOptions& options,
                                             std::unique_ptr<rocksdb::TraceWriter>&& trace_writer) {
    return guarded([&] { return db_->StartTrace(options, std::move(trace_writer)); });
}

rocksdb::Status guarded_database::EndTrace() {
    return guarded([&] { return db_->EndTrace(); });
}

rocksdb::Status guarded_database::GetLiveFiles(std::vector<std::string>& vec, std::uint64_t* mfs, bool flush_memtable) {
    return guarded([&] { return db_->GetLiveFiles(vec, mfs, flush_memtable); });
}

rocksdb::SequenceNumber guarded_database::GetLatestSequenceNumber() const {
    return guarded([&] { return db_->GetLatestSequenceNumber(); });
}

rocksdb::Status guarded_database::IncreaseFullHistoryTsLow(rocksdb::ColumnFamilyHandle* column_family,
                                                           std::string ts_low) {
    return guarded([&] { return db_->IncreaseFullHistoryTsLow(column_family, ts_low); });
}

rocksdb::Status guarded_database::GetFullHistoryTsLow(rocksdb::ColumnFamilyHandle* column_family, std::string* ts_low) {
    return guarded([&] { return db_->GetFullHistoryTsLow(column_family, ts_low); });
}

rocksdb::Status guarded_database::GetSortedWalFiles(rocksdb::VectorLogPtr& files) {
    return guarded([&] { return db_->GetSortedWalFiles(files); });
}

rocksdb::Status guarded_database::GetCurrentWalFile(std::unique_ptr<rocksdb::LogFile>* current_log_file) {
    return guarded([&] { return db_->GetCurrentWalFile(current_log_file); });
}

rocksdb::Status guarded_database::GetCreationTimeOfOldestFile(std::uint64_t* creation_time) {
    return guarded([&] { return db_->GetCreationTimeOfOldestFile(creation_time); });
}

rocksdb::Status guarded_database::DeleteFile(std::string name) {
    return guarded([&] { return db_->DeleteFile(name); });
}

rocksdb::Status guarded_database::GetDbIdentity(std::string& identity) const {
    return guarded([&] { return db_->GetDbIdentity(identity); });
}

rocksdb::Status guarded_database::GetDbSessionId(std::string& session_id) const {
    return guarded([&] { return db_->GetDbSessionId(session_id); });
}

rocksdb::Status guarded_database::SetOptions(rocksdb::ColumnFamilyHandle* column_family_handle,
                                             const std::unordered_map<std::string, std::string>& new_options) {
    return guarded([&] { return db_->SetOptions(column_family_handle, new_options); });
}

rocksdb::Status guarded_database::SetDBOptions(const std::unordered_map<std::string, std::string>& new_options) {
    return guarded([&] { return db_->SetDBOptions(new_options); });
}

rocksdb::Status guarded_database::ResetStats() {
    return guarded([&] { return db_->ResetStats(); });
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

rocksdb::Status guarded_database::SuggestCompactRange(rocksdb::ColumnFamilyHandle* column_family,
                                                      const rocksdb::Slice* begin, const rocksdb::Slice* end) {
    return guarded([&] { return db_->SuggestCompactRange(column_family, begin, end); });
}

rocksdb::Status guarded_database::PromoteL0(rocksdb::ColumnFamilyHandle* column_family, int target_level) {
    return guarded([&] { return db_->PromoteL0(column_family, target_level); });
}

rocksdb::ColumnFamilyHandle* guarded_database::DefaultColumnFamily() const {
    return guarded([&] { return db_->DefaultColumnFamily(); });
}

rocksdb::Status guarded_database::TryCatchUpWithPrimary() {
    return guarded([&] { return db_->TryCatchUpWithPrimary(); });
}

} // namespace kestrum::impl
