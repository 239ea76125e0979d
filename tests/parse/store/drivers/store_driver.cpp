// A process that works on a store for the tests that need more than one process:
//
//   store_driver script DIR       runs the edit script on a new store at DIR, printing
//                                 "done <step>" after each step and "unbatch <step>" before an
//                                 unbatch starts; after each step it waits for one byte on its
//                                 standard input (or its end) before going on
//   store_driver create DIR       prints "ready", makes a new store at DIR, then prints "made"
//   store_driver create-refused DIR
//                                 in a user and mount namespace of its own, mounts a file system
//                                 on DIR/mounted and a read-only one on DIR/readonly (holding an
//                                 empty directory "empty"), tries to make a store at each of
//                                 DIR/mounted, DIR/readonly/empty and DIR/readonly/missing, and
//                                 prints for each the error and then what the directory holds
//                                 afterwards; prints only "unsupported" where the system allows
//                                 no such namespace
//   store_driver typed-first DIR  a new store where #1 holds the typed value 2.5
//   store_driver typed-second DIR adds a typed value 9.0 to the store at DIR
//   store_driver typed-check DIR  prints the value #1 holds
//   store_driver churn DIR        makes a new store at DIR and prints "ready"; then, until its
//                                 standard input turns readable (a byte or its end), opens the
//                                 store for writing, adds 500 points one edit at a time, removes
//                                 the points of the round before in one edit and closes it, each
//                                 close flushing and compacting the store; then prints
//                                 "rounds <count>"
//   store_driver readers DIR      opens the store at DIR read-only 8 times on each of 6 threads
//                                 and prints what went wrong (see read_only_opens.h), then "end"
//   store_driver damage-header DIR
//                                 gives the first attribute record of FILE_NAME in the store at
//                                 DIR a tag byte that names no kind of value
//
// Exit code 0 on success, 1 on any failure (printed to stderr).

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <rocksdb/db.h>
#include <rocksdb/options.h>

#include "kestrum/file.h"
#include "kestrum/logger.h"
#include "kestrum/plugin.h"
#include "kestrum/rocksdb_key.h"
#include "kestrum/schema.h"
#include "read_only_opens.h"
#include "store_edit_script.h"

namespace {

std::string step_file(const std::string& data) {
    return "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION((''),'2;1');\nFILE_NAME('','',(''),(''),'','','');\n"
           "FILE_SCHEMA(('IFC4X3_TEST'));\nENDSEC;\nDATA;\n" +
           data + "ENDSEC;\nEND-ISO-10303-21;\n";
}

void run_script(const std::string& directory, kestrum::logger& log) {
    std::string text = step_file(store_script::source_data());
    kestrum::file source(text.data(), static_cast<int>(text.size()), log);
    kestrum::file store(source.schema(), kestrum::filetype::rocksdb, directory, log);
    for (int step = 0; step < store_script::step_count; ++step) {
        if (store_script::is_unbatch(step)) {
            std::printf("unbatch %d\n", step);
            std::fflush(stdout);
        }
        store_script::run_step(store, source, step);
        std::printf("done %d\n", step);
        std::fflush(stdout);
        // However fast the steps run, a test that kills the process after a given step can do so
        // before the script has run to its end.
        std::getchar();
    }
}

// A creation that a test kills at a moment of its choosing after "ready".
void create(const std::string& directory, kestrum::logger& log) {
    const kestrum::schema_definition* schema = kestrum::schema_by_name("IFC4X3_TEST");
    std::printf("ready\n");
    std::fflush(stdout);
    { kestrum::file store(schema, kestrum::filetype::rocksdb, directory, log); }
    std::printf("made\n");
    std::fflush(stdout);
}

bool told_to_stop() {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    return poll(&input, 1, 0) != 0;
}

// A writer that replaces every file of the store, round after round: each round opens the store
// (a new manifest and log), adds points one edit at a time, removes those of the round before, and
// closes it (a flush and a compaction, which delete the tables, log and manifest that readers may
// have just read about). The store never holds more than two rounds of points, so a reader's work
// does not grow with the rounds; the newest point is never removed.
void churn(const std::string& directory, kestrum::logger& log) {
    constexpr int edits_per_round = 500;
    { kestrum::file store(kestrum::schema_by_name("IFC4X3_TEST"), kestrum::filetype::rocksdb, directory, log); }
    std::printf("ready\n");
    std::fflush(stdout);
    long rounds = 0;
    for (; !told_to_stop(); ++rounds) {
        kestrum::file store(directory, kestrum::filetype::rocksdb, false, log);
        if (store.status != 0) {
            throw std::runtime_error("the store cannot be opened for writing");
        }
        const std::vector<express::base> before = store.instances_by_type_excl_subtypes("IfcCartesianPoint");
        for (int edit = 0; edit < edits_per_round; ++edit) {
            store.create(store.schema()->declaration_by_name("IfcCartesianPoint"));
        }
        store.batch_mode = true;
        for (const express::base& point : before) {
            store.remove_entity(point);
        }
        store.unbatch();
    }
    std::printf("rounds %ld\n", rounds);
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + path);
    }
}

void check(int result, const std::string& what) {
    if (result != 0) {
        throw std::runtime_error(what + ": " + std::strerror(errno));
    }
}

// The process becomes root of a user namespace of its own, with mounts of its own that no other
// process sees. False where the system allows no such namespace.
bool enter_own_namespaces() {
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        return false;
    }
    write_file("/proc/self/setgroups", "deny");
    write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    check(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), "private mounts");
    return true;
}

std::string entries_of(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    std::string all;
    for (const std::string& name : names) {
        all += " " + name;
    }
    return all;
}

// Places where no store can be moved into: a mount point, and a directory inside a read-only
// file system.
void create_refused(const std::string& directory, kestrum::logger& log) {
    if (!enter_own_namespaces()) {
        std::printf("unsupported\n");
        return;
    }
    const std::string mounted = directory + "/mounted";
    const std::string readonly = directory + "/readonly";
    check(mount("none", mounted.c_str(), "tmpfs", 0, nullptr), "mount " + mounted);
    check(mount("none", readonly.c_str(), "tmpfs", 0, nullptr), "mount " + readonly);
    std::filesystem::create_directory(readonly + "/empty");
    check(mount(nullptr, readonly.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), "read-only " + readonly);
    const kestrum::schema_definition* schema = kestrum::schema_by_name("IFC4X3_TEST");
    const std::pair<std::string, std::string> places[] = {
        {mounted, mounted}, {readonly + "/empty", readonly}, {readonly + "/missing", readonly}};
    for (const auto& [place, holder] : places) {
        try {
            kestrum::file store(schema, kestrum::filetype::rocksdb, place, log);
            std::printf("made\n");
        } catch (const std::exception& e) {
            std::printf("%s\n", e.what());
        }
        std::printf("left:%s\n", entries_of(holder).c_str());
    }
}

// #1 holds a typed value, so the typed value's record is what a later process must not overwrite.
void typed_first(const std::string& directory, kestrum::logger& log) {
    kestrum::file store(kestrum::schema_by_name("IFC4X3_TEST"), kestrum::filetype::rocksdb, directory, log);
    express::base value = store.create(store.schema()->declaration_by_name("IfcLengthMeasure"));
    value.set_attribute_value(0, 2.5);
    express::base property = store.create(store.schema()->declaration_by_name("IfcPropertySingleValue"), 1);
    property.set_attribute_value(0, std::string("Width"));
    property.set_attribute_value(2, value);
}

void typed_second(const std::string& directory, kestrum::logger& log) {
    kestrum::file store(directory, kestrum::filetype::rocksdb, false, log);
    express::base value = store.create(store.schema()->declaration_by_name("IfcLengthMeasure"));
    value.set_attribute_value(0, 9.0);
}

void typed_check(const std::string& directory, kestrum::logger& log) {
    kestrum::file store(directory, kestrum::filetype::rocksdb, true, log);
    const express::base value = store.instance_by_id(1).get_attribute_value(2);
    std::cout << static_cast<double>(value.get_attribute_value(0)) << "\n";
}

// Written with RocksDB itself, as damage from outside would be.
void damage_header(const std::string& directory) {
    rocksdb::Options options;
    // Without the store's merge operator, RocksDB must not compact on its own.
    options.disable_auto_compactions = true;
    rocksdb::DB* raw = nullptr;
    rocksdb::Status status = rocksdb::DB::Open(options, directory, &raw);
    if (!status.ok()) {
        throw std::runtime_error(status.ToString());
    }
    const std::unique_ptr<rocksdb::DB> db(raw);
    status = db->Put(rocksdb::WriteOptions(), kestrum::rocksdb_key::header_attribute("file_name", 0), "z");
    if (status.ok()) {
        status = db->Flush(rocksdb::FlushOptions());
    }
    if (status.ok()) {
        status = db->Close();
    }
    if (!status.ok()) {
        throw std::runtime_error(status.ToString());
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: store_driver script|create|create-refused|typed-first|typed-second|typed-check|churn|"
                     "readers|damage-header DIR\n";
        return 1;
    }
    const std::string mode = argv[1];
    const std::string directory = argv[2];
    kestrum::plugin::set_search_paths({KESTRUM_LIBRARY_DIR});
    kestrum::logger log;
    std::ostringstream messages;
    log.set_output(nullptr, &messages);
    try {
        if (mode == "script") {
            run_script(directory, log);
        } else if (mode == "create") {
            create(directory, log);
        } else if (mode == "create-refused") {
            create_refused(directory, log);
        } else if (mode == "typed-first") {
            typed_first(directory, log);
        } else if (mode == "typed-second") {
            typed_second(directory, log);
        } else if (mode == "typed-check") {
            typed_check(directory, log);
        } else if (mode == "churn") {
            churn(directory, log);
        } else if (mode == "readers") {
            constexpr int threads = 6;
            constexpr int opens = 8;
            std::cout << kestrum::test::read_only_opens(directory, threads, opens) << "end\n";
        } else if (mode == "damage-header") {
            damage_header(directory);
        } else {
            std::cerr << "unknown mode " << mode << "\n";
            return 1;
        }
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
