// What a store's database() passes on: what reads and writes records, writes only on a writable
// store. Whatever would change the database behind the model (its options, column families,
// files, log or life) is refused, so the model goes on, closes and opens again whole. Iterators
// and snapshots taken through it and still alive refuse the store's close() rather than end the
// process. Every case runs in a child process under a watchdog, on a copy of the store; the parent
// never starts RocksDB.

#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>
#include <rocksdb/db.h>
#include <rocksdb/metadata.h>
#include <rocksdb/options.h>
#include <rocksdb/snapshot.h>
#include <rocksdb/wide_columns.h>
#include <rocksdb/write_batch.h>

#include "kestrum/file.h"
#include "kestrum/logger.h"
#include "kestrum/rocks_db_file_storage.h"
#include "parse/model_fixture.h"
#include "parse/store/drivers/store_driver_process.h"
#include "parse/store/drivers/store_edit_script.h"
#include "parse/store/script_replay.h"
#include "parse/store/wall_store.h"
#include "support/in_child.h"
#include "support/temp_directory.h"
#include "support/watchdog.h"

namespace {

namespace fs = std::filesystem;
namespace wall_store = kestrum::test::wall_store;

using kestrum::file;

// Gives a reference into the model, so it is good only while f lives. std::get throws if f keeps
// its data in another kind of storage.
kestrum::impl::rocks_db_file_storage& storage(file& f) {
    return std::get<kestrum::impl::rocks_db_file_storage>(f.storage);
}

// Walks the ids and then reads one attribute, so a store that still lists its instances but has
// lost the wall's Name does not pass. A read that throws goes on to the caller; outcome() turns it
// into text where a case has to continue.
std::string summary(file& f) {
    int instances = 0;
    for (auto it = f.id_view.begin(); !(it == f.id_view.end()); ++it) {
        ++instances;
    }
    const std::string name = f.instance_by_id(wall_store::wall).get_attribute_value(wall_store::name);
    return std::to_string(instances) + " instances, the wall named " + name;
}

// The count goes from 5 to 6 because the writable cases create one IfcCartesianPoint after the
// refused call; read-only cases create nothing and expect the first text.
const std::string made = "5 instances, the wall named Wall";
const std::string edited = "6 instances, the wall named Wall";

// What a step threw, or "done".
std::string outcome(const std::function<void()>& step) {
    // Turning a throw into text lets a case go on to its next step and report all of them in one
    // string. An exception not derived from std::exception still gets out.
    try {
        step();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "done";
}

// Any status other than NotSupported keeps its own text, such as "answered OK", so a failed
// comparison shows what the database did with the call.
std::string answer(const rocksdb::Status& status) {
    return status.IsNotSupported() ? "not supported" : "answered " + status.ToString();
}

// For calls that return void: with no status to look at, what they filled in is the evidence of
// whether they were passed on.
std::string listed(std::size_t entries) { return entries == 0 ? "nothing listed" : "listed"; }

// The call gets the database and the path of the store's copy, and returns its answer as text
// because that text is compared in the parent process.
struct handle_call {
    const char* name;
    std::function<std::string(rocksdb::DB&, const std::string& folder)> call;
    // A write of records, passed on to a writable store.
    bool writes = false;
};

// Out parameter for the CreateColumnFamily entry; that case is judged by the returned status
// alone.
rocksdb::ColumnFamilyHandle* made_family = nullptr;

// An entry with "MetaData" in its name is expected to answer "nothing listed", all others "not
// supported", so the name of a new entry also picks its expected answer. Entries that end in true
// are run on read-only stores alone.
const handle_call changing_calls[] = {
    {"Close", [](rocksdb::DB& db, const std::string&) { return answer(db.Close()); }},
    {"PauseBackgroundWork", [](rocksdb::DB& db, const std::string&) { return answer(db.PauseBackgroundWork()); }},
    {"ContinueBackgroundWork",
     [](rocksdb::DB& db, const std::string&) { return answer(db.ContinueBackgroundWork()); }},
    {"LockWAL", [](rocksdb::DB& db, const std::string&) { return answer(db.LockWAL()); }},
    {"UnlockWAL", [](rocksdb::DB& db, const std::string&) { return answer(db.UnlockWAL()); }},
    {"SetOptions",
     [](rocksdb::DB& db, const std::string&) {
         return answer(db.SetOptions({{"disable_auto_compactions", "true"}}));
     }},
    {"SetDBOptions",
     [](rocksdb::DB& db, const std::string&) { return answer(db.SetDBOptions({{"max_background_jobs", "3"}})); }},
    {"CreateColumnFamily",
     [](rocksdb::DB& db, const std::string&) {
         return answer(db.CreateColumnFamily(rocksdb::ColumnFamilyOptions(), "other", &made_family));
     }},
    {"DropColumnFamily",
     [](rocksdb::DB& db, const std::string&) { return answer(db.DropColumnFamily(db.DefaultColumnFamily())); }},
    {"IngestExternalFile",
     [](rocksdb::DB& db, const std::string& folder) {
         // The expected answer is "not supported", so the refusal has to come before any complaint
         // about the file itself.
         return answer(db.IngestExternalFile({folder + "/000001.sst"}, rocksdb::IngestExternalFileOptions()));
     }},
    {"CompactRange",
     [](rocksdb::DB& db, const std::string&) {
         return answer(db.CompactRange(rocksdb::CompactRangeOptions(), nullptr, nullptr));
     }},
    {"Flush", [](rocksdb::DB& db, const std::string&) { return answer(db.Flush(rocksdb::FlushOptions())); }},
    {"SyncWAL", [](rocksdb::DB& db, const std::string&) { return answer(db.SyncWAL()); }},
    {"FlushWAL", [](rocksdb::DB& db, const std::string&) { return answer(db.FlushWAL(true)); }},
    {"DisableFileDeletions", [](rocksdb::DB& db, const std::string&) { return answer(db.DisableFileDeletions()); }},
    {"EnableFileDeletions", [](rocksdb::DB& db, const std::string&) { return answer(db.EnableFileDeletions(true)); }},
    {"EnableAutoCompaction",
     [](rocksdb::DB& db, const std::string&) { return answer(db.EnableAutoCompaction({db.DefaultColumnFamily()})); }},
    {"GetLiveFiles",
     [](rocksdb::DB& db, const std::string&) {
         std::vector<std::string> files;
         std::uint64_t manifest = 0;
         // The last argument asks for a flush of the memtable first, so this call would write
         // files although its name sounds like a read.
         return answer(db.GetLiveFiles(files, &manifest, true));
     }},
    {"GetSortedWalFiles",
     [](rocksdb::DB& db, const std::string&) {
         rocksdb::VectorLogPtr files;
         return answer(db.GetSortedWalFiles(files));
     }},
    {"DeleteFile", [](rocksdb::DB& db, const std::string&) { return answer(db.DeleteFile("/000001.sst")); }},
    {"VerifyChecksum", [](rocksdb::DB& db, const std::string&) { return answer(db.VerifyChecksum()); }},
    {"GetLiveFilesMetaData",
     [](rocksdb::DB& db, const std::string&) {
         std::vector<rocksdb::LiveFileMetaData> files;
         db.GetLiveFilesMetaData(&files);
         return listed(files.size());
     }},
    {"GetColumnFamilyMetaData",
     [](rocksdb::DB& db, const std::string&) {
         rocksdb::ColumnFamilyMetaData family;
         db.GetColumnFamilyMetaData(&family);
         // Either part above zero shows that the struct was filled in; one left untouched gives 0
         // + 0, which reads "nothing listed".
         return listed(family.file_count + family.levels.size());
     }},
    {"GetAllColumnFamilyMetaData",
     [](rocksdb::DB& db, const std::string&) {
         std::vector<rocksdb::ColumnFamilyMetaData> families;
         db.GetAllColumnFamilyMetaData(&families);
         return listed(families.size());
     }},
    // Were any of these written, the wall's Name would no longer read.
    {"Put",
     [](rocksdb::DB& db, const std::string&) {
         return answer(db.Put(rocksdb::WriteOptions(), wall_store::attribute_key(wall_store::name), "x"));
     },
     true},
    {"Delete",
     [](rocksdb::DB& db, const std::string&) {
         return answer(db.Delete(rocksdb::WriteOptions(), wall_store::attribute_key(wall_store::name)));
     },
     true},
    {"SingleDelete",
     [](rocksdb::DB& db, const std::string&) {
         return answer(db.SingleDelete(rocksdb::WriteOptions(), wall_store::attribute_key(wall_store::name)));
     },
     true},
    {"DeleteRange",
     [](rocksdb::DB& db, const std::string&) {
         return answer(db.DeleteRange(rocksdb::WriteOptions(), db.DefaultColumnFamily(), "", "~"));
     },
     true},
    {"Merge",
     [](rocksdb::DB& db, const std::string&) {
         return answer(db.Merge(rocksdb::WriteOptions(), wall_store::attribute_key(wall_store::name), "x"));
     },
     true},
    {"PutEntity",
     [](rocksdb::DB& db, const std::string&) {
         return answer(db.PutEntity(rocksdb::WriteOptions(), db.DefaultColumnFamily(),
                                    wall_store::attribute_key(wall_store::name), rocksdb::WideColumns()));
     },
     true},
    {"Write",
     [](rocksdb::DB& db, const std::string&) {
         rocksdb::WriteBatch batch;
         batch.Put(wall_store::attribute_key(wall_store::name), "x");
         // A batch comes in through Write and not through Put, so refusing the single-record calls
         // would not be enough to stop it.
         return answer(db.Write(rocksdb::WriteOptions(), &batch));
     },
     true},
};

// SetUp makes the original once for each test, and cases work on a copy of it, so what one case
// does to its store cannot reach the next.
class store_database_handle : public ::testing::Test {
protected:
    void SetUp() override {
        log.set_output(nullptr, &messages);
        // The file returned by open() lives to the end of the return expression, so summary()
        // reads an open store, and the store is let go before the child hands its answer back. A
        // mismatch here keeps the test body from running.
        ASSERT_EQ(watched("making the store", [&] { return summary(*wall_store::open(original, log)); }), made);
    }

    // The watch is made before the child starts and goes away after in_child() returns, so it
    // covers the whole case, and the child's string is the one result passed back.
    static std::string watched(const std::string& what, const std::function<std::string()>& step) {
        const kestrum::test::hang_watch watch(what);
        return kestrum::test::in_child(step);
    }

    // The old copy is removed first because fs::copy without an overwrite option fails on files
    // that already exist, and because files left by an earlier case would mix with the new ones.
    void fresh_copy() const {
        fs::remove_all(copy);
        fs::copy(original, copy, fs::copy_options::recursive);
    }

    // What a writable open in this process finds.
    std::string reopened() {
        // Call it once the case's own file is gone: RocksDB locks the folder of a database open
        // for writing, and a second writable open would be refused. A failed open comes back as
        // its status number and not as a summary.
        file f(copy, kestrum::filetype::rocksdb, false, log);
        return f.status == 0 ? summary(f) : "status " + std::to_string(f.status);
    }

    // Has to stay above the two paths: members are initialised in the order they are declared, and
    // both paths are built from it.
    kestrum::test::temp_directory directory;
    const std::string original = (directory.path() / "store").string();
    const std::string copy = (directory.path() / "copy").string();
    std::ostringstream messages;
    kestrum::logger log;
};

TEST_F(store_database_handle, a_call_that_would_change_the_database_is_refused_and_the_model_goes_on) {
    for (const bool read_only : {false, true}) {
        for (const handle_call& c : changing_calls) {
            // A writable store passes these on, so there is no refusal to expect from them there.
            if (c.writes && !read_only) {
                continue;
            }
            SCOPED_TRACE(std::string(read_only ? "read-only, " : "writable, ") + c.name);
            fresh_copy();
            const std::string said = watched(c.name, [&] {
                auto f = std::make_unique<file>(copy, kestrum::filetype::rocksdb, read_only, log);
                // The call comes before the model is used, so that any harm it did to the database
                // shows in the steps that follow.
                const std::string answered = c.call(wall_store::database(*f), copy);
                const std::string used = outcome([&] {
                    if (!read_only) {
                        // The new instance proves that writing still works after the refusal, and
                        // since reopened() counts it, that the write reached the disk: 5 + 1 = 6.
                        f->create(f->schema()->declaration_by_name("IfcCartesianPoint"));
                    }
                    // The text is dropped on purpose; what counts here is whether reading the
                    // model throws.
                    summary(*f);
                });
                // Closed explicitly, since an exception from close() becomes part of the answer.
                // The reset after it must come before reopened().
                const std::string closed = outcome([&] { storage(*f).close(); });
                f.reset();
                return answered + "\n" + used + "\n" + closed + "\n" + reopened();
            });
            const bool listing = std::string(c.name).find("MetaData") != std::string::npos;
            // For Flush on a writable store the whole answer is "not supported", "done", "done"
            // and "6 instances, the wall named Wall", one to a line; on a read-only store the last
            // line says 5.
            EXPECT_EQ(said, std::string(listing ? "nothing listed" : "not supported") + "\ndone\ndone\n" +
                                (read_only ? made : edited));
        }
    }
}

// A store read beside its writer (another process) changes nothing through its database(): were
// its options or column families changed, it would write a manifest of its own over the writer's,
// and the store would open no more once the writer has closed it.
TEST_F(store_database_handle, a_store_read_beside_its_writer_changes_nothing_through_its_database) {
    editing_test::test_schema();
    const std::string path = (directory.path() / "written").string();
    kestrum::test::store_driver writer("script", path);
    std::string line;
    ASSERT_TRUE(writer.next_line(line));
    // The writer has reported its first step and is not told to go on until the reader's child has
    // finished, so the reader opens a store that exists and whose writer is still running.
    ASSERT_EQ(line, "done 0");
    EXPECT_EQ(watched("a store read beside its writer",
                      [&] {
                          file reader(path, kestrum::filetype::rocksdb, true, log);
                          if (reader.status != 0) {
                              return "status " + std::to_string(reader.status);
                          }
                          rocksdb::DB& db = wall_store::database(reader);
                          rocksdb::ColumnFamilyHandle* family = nullptr;
                          // The pointer is checked besides the status: a handle given out along
                          // with a refusal would add ", a family made" and break the comparison.
                          return answer(db.SetOptions({{"disable_auto_compactions", "true"}})) + "\n" +
                                 answer(db.CreateColumnFamily(rocksdb::ColumnFamilyOptions(), "other", &family)) +
                                 (family != nullptr ? ", a family made" : "");
                      }),
              "not supported\nnot supported");
    // Lets the writer run through its remaining steps: each go_on() is answered by one line, and
    // the loop ends when no further line comes.
    for (writer.go_on(); writer.next_line(line); writer.go_on()) {
    }
    EXPECT_EQ(writer.wait_for_exit(), 0);
    EXPECT_EQ(watched("opening after the writer",
                      [&] {
                          std::string opened;
                          // Opened after the writer has exited, first read-only and then writable,
                          // since a store that can still be read might yet fail to open for
                          // writing.
                          for (const bool read_only : {true, false}) {
                              file f(path, kestrum::filetype::rocksdb, read_only, log);
                              // The status is looked at first, so the text is not read from a file
                              // that failed to open. The text expected is that after the script's
                              // last step.
                              opened += f.status != 0 ? "status " + std::to_string(f.status)
                                        : editing_test::data_section(f) ==
                                                store_script::text_after(store_script::step_count)
                                            ? "whole"
                                            : "changed";
                              opened += "\n";
                          }
                          return opened;
                      }),
              "whole\nwhole\n");
}

// RocksDB deletes its database only once every iterator and snapshot of it is gone.
TEST_F(store_database_handle, an_iterator_or_snapshot_alive_at_close_refuses_it_and_the_store_stays_open) {
    // Each take() returns the function that lets go of what it took, so the case decides when that
    // happens.
    const struct {
        const char* name;
        std::function<std::function<void()>(rocksdb::DB&)> take;
    } handed_out[] = {
        {"an iterator",
         [](rocksdb::DB& db) {
             // A shared_ptr because std::function needs a callable that can be copied, which a
             // captured unique_ptr would prevent. Once take() returns, the closure holds the
             // iterator alone, and its reset() destroys it.
             std::shared_ptr<rocksdb::Iterator> it(db.NewIterator(rocksdb::ReadOptions()));
             it->SeekToFirst();
             return [it]() mutable { it.reset(); };
         }},
        {"iterators",
         [](rocksdb::DB& db) {
             // This vector hides the expected text of the same name. NewIterators hands over raw
             // pointers that the caller must delete, so the returned function may run once and no
             // more.
             std::vector<rocksdb::Iterator*> made;
             EXPECT_TRUE(db.NewIterators(rocksdb::ReadOptions(), {db.DefaultColumnFamily()}, &made).ok());
             return [made] {
                 for (rocksdb::Iterator* it : made) {
                     delete it;
                 }
             };
         }},
        {"a snapshot",
         [](rocksdb::DB& db) {
             // ManagedSnapshot takes the snapshot when constructed and releases it when destroyed,
             // so resetting the pointer is what lets it go.
             auto snapshot = std::make_shared<rocksdb::ManagedSnapshot>(&db);
             return [snapshot]() mutable { snapshot.reset(); };
         }},
    };
    for (const bool read_only : {false, true}) {
        for (const auto& h : handed_out) {
            SCOPED_TRACE(std::string(read_only ? "read-only, " : "writable, ") + h.name);
            fresh_copy();
            const std::string said = watched(h.name, [&] {
                auto f = std::make_unique<file>(copy, kestrum::filetype::rocksdb, read_only, log);
                std::function<void()> let_go = h.take(wall_store::database(*f));
                // The first close() has to fail and leave the model usable; the same call after
                // let_go() has to succeed, which shows that the refusal was not final.
                const std::string refused = outcome([&] { storage(*f).close(); });
                const std::string still = outcome([&] { summary(*f); });
                let_go();
                const std::string closed = outcome([&] { storage(*f).close(); });
                f.reset();
                return refused + "\n" + still + "\n" + closed + "\n" + reopened();
            });
            EXPECT_EQ(said,
                      "Cannot close the store while iterators or snapshots taken through its database() are alive: "
                      "the store stays open until they are let go\ndone\ndone\n" +
                          made);
        }
    }
}

// The database of a model destroyed under an iterator stays open, and the iterator sound.
TEST_F(store_database_handle, a_model_destroyed_under_an_iterator_leaves_it_sound) {
    fresh_copy();
    const std::string said = watched("a model destroyed under an iterator", [&] {
        auto f = std::make_unique<file>(copy, kestrum::filetype::rocksdb, false, log);
        std::unique_ptr<rocksdb::Iterator> it(wall_store::database(*f).NewIterator(rocksdb::ReadOptions()));
        // No close() comes before this, so the model's destructor is what meets the live iterator.
        f.reset();
        int keys = 0;
        // Walking every key after the model is gone makes the iterator read from the database; one
        // that merely still existed would prove little.
        for (it->SeekToFirst(); it->Valid(); it->Next()) {
            ++keys;
        }
        // Let go inside the child, so that a crash while the iterator and its database are taken
        // down would also fail the case.
        it.reset();
        return std::string(keys > 0 ? "walked" : "nothing walked");
    });
    EXPECT_EQ(said, "walked");
}

} // namespace
