// Where a cancellation may act in the libraries, for every public operation at once: a workload that
// reads, logs, discovers plug-ins, makes, edits, walks, closes and writes stores and models and
// converts them runs under a census of the cancellation points (see
// census_of_cancellation_points.h), and every cancellation point met with cancellation enabled must
// be the one the libraries chose: the test at a public call's entry. The workload's thread holds its
// own cancellation off between the calls, so that only the libraries' calls are counted.

#include "kestrum/document_serializer_registry.h"
#include "kestrum/file.h"
#include "kestrum/geometry_serializer_registry.h"
#include "kestrum/iterator.h"
#include "kestrum/kernel_registry.h"
#include "kestrum/logger.h"
#include "kestrum/mapping_registry.h"
#include "kestrum/plugin.h"
#include "kestrum/rocks_db_file_storage.h"
#include "kestrum/schema.h"
#include "kestrum/settings.h"
#include "kestrum/tree_registry.h"

#include "../programs/store_conversion.h"
#include "parse/reading_threads.h"
#include "support/census_of_cancellation_points.h"
#include "support/generated_model.h"
#include "support/temp_directory.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kestrum::file;
using kestrum::filetype;

// Runs `call`, the libraries' calls of one step, with the thread's cancellation enabled.
template <typename Call>
void called(Call call) {
    struct enabled {
        enabled() { ::pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr); }
        ~enabled() { ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr); }
    } during;
    call();
}

struct paths {
    std::string damaged;
    std::string written;
    std::string log;
    std::string beside;
    std::string in_place;
    std::string converted;
};

// What a walk of a model reaches: every instance by id, the walls by type, their names.
void walk(file& f) {
    for (auto [id, instance] : f.id_view) {
        static_cast<void>(id);
        static_cast<void>(instance);
    }
    for (express::base wall : f.instances_by_type("IfcWall")) {
        static_cast<void>(express::entity(wall).get("Name"));
    }
}

void read_every_way(const paths& p, kestrum::logger& log) {
    struct mode {
        bool lazy;
        bool paged;
        unsigned threads;
    };
    for (const mode m : {mode{false, false, 1}, mode{true, false, 1}, mode{false, true, 1}, mode{false, false, 3},
                         mode{true, false, 3}}) {
        const kestrum::test::reading_threads threads(m.threads, m.threads > 1 ? 2048 : std::size_t{1} << 20);
        called([&] {
            file f(kestrum::uninitialized_tag{}, log);
            f.lazy_indexing = m.lazy;
            f.paged_reading = m.paged;
            f.initialize(p.damaged, filetype::guess, true);
            walk(f);
            std::ostringstream text;
            text << f;
        });
    }
    called([&] {
        file f(p.damaged, filetype::spf, true, log);
        walk(f);
    });
}

void discover_plugins() {
    called([] {
        static_cast<void>(kestrum::schema_names());
        kestrum::geom::kernels::kernel_registry kernels;
        kestrum::geom::kernels::load_kernel_plugins(kernels);
        kestrum::geom::impl::mapping_registry mappings;
        kestrum::geom::impl::load_mapping_plugins(mappings);
        kestrum::geom::trees::tree_registry trees;
        kestrum::geom::trees::load_tree_plugins(trees);
        kestrum::serializers::document_serializer_registry documents;
        kestrum::serializers::load_document_serializer_plugins(documents);
        kestrum::serializers::geometry_serializer_registry geometries;
        kestrum::serializers::load_geometry_serializer_plugins(geometries);
    });
}

// Makes a store of the model beside or in place, edits it (a GlobalId set to null is logged), walks
// and closes it, opens it again read-only, and writes it out.
void store_every_way(file& source, const paths& p, kestrum::logger& log, std::ofstream& written) {
    for (const auto& [path, creation] : {std::pair{p.beside, kestrum::store_creation::beside},
                                         std::pair{p.in_place, kestrum::store_creation::in_place}}) {
        called([&] {
            file made(source.schema(), filetype::rocksdb, path, log, creation);
            kestrum_programs::model_copier(source, made).copy();
            express::base wall = made.instances_by_type("IfcWall").front();
            express::entity(wall).set_attribute_value(2, std::string("edited"));
            express::entity(wall).set_attribute_value(0, kestrum::blank{});
            made.create(made.schema()->declaration_by_name("IfcCartesianPoint"));
            walk(made);
            std::get<kestrum::impl::rocks_db_file_storage>(made.storage).close();
        });
    }
    called([&] {
        file opened(p.beside, filetype::rocksdb, true, log);
        walk(opened);
        written << opened;
    });
}

void convert(file& f, int threads, kestrum::logger& log) {
    called([&] {
        kestrum::geom::iterator it(&f, kestrum::geom::settings{}, "polyhedral", threads, log);
        if (it.initialize()) {
            do {
                static_cast<void>(it.get());
            } while (!it.next().expired());
        }
    });
}

void workload(const paths& p) {
    kestrum::test::census::observe_this_thread();
    kestrum::logger to_cerr;
    to_cerr.set_output(nullptr, &std::cerr);
    std::ofstream log_file(p.log);
    kestrum::logger to_file;
    to_file.set_output(nullptr, &log_file);
    std::ofstream written(p.written);

    discover_plugins();
    read_every_way(p, to_cerr);
    read_every_way(p, to_file);

    std::unique_ptr<file> source;
    called([&] { source = std::make_unique<file>(p.damaged, filetype::spf, true, to_file); });
    store_every_way(*source, p, to_file, written);
    called([&] { written << *source; });

    for (const int threads : {1, 3}) {
        convert(*source, threads, to_file);
    }
    std::unique_ptr<file> stored;
    called([&] {
        file target(source->schema(), filetype::rocksdb, p.converted, to_file);
        kestrum_programs::model_copier(*source, target).copy();
    });
    called([&] { stored = std::make_unique<file>(p.converted, filetype::rocksdb, true, to_file); });
    for (const int threads : {1, 3}) {
        convert(*stored, threads, to_file);
    }
    called([&] {
        stored.reset();
        source.reset();
    });
}

// The damage the workload's reads log: a record with too few attributes, one of no known type.
std::string damaged(const std::string& text) {
    const std::string end = "ENDSEC;\nEND-ISO-10303-21;";
    return text.substr(0, text.rfind(end)) + "#900001=IFCWALL('too few');\n#900002=IFCNOSUCHTYPE(1);\n" +
           text.substr(text.rfind(end));
}

TEST(cancellation_census, every_cancellation_point_met_with_cancellation_enabled_is_a_chosen_one) {
    const std::string& generated = kestrum::test::generated_model("--mb 0.03");
    ASSERT_FALSE(generated.empty()) << "the generator did not run";
    std::ifstream in(generated);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const kestrum::test::temp_directory folder;
    const paths p{folder.write("damaged.ifc", damaged(text)).string(), (folder.path() / "written.ifc").string(),
                  (folder.path() / "log.txt").string(),      (folder.path() / "beside").string(),
                  (folder.path() / "in_place").string(),     (folder.path() / "converted").string()};
    fs::create_directory(p.in_place);
    kestrum::plugin::set_search_paths({std::string(KESTRUM_TEST_PLUGIN_DIR) + "/standin", KESTRUM_LIBRARY_DIR});

    std::thread worker;
    {
        // The waits of this thread are not the libraries'.
        ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
        worker = std::thread([&] {
            ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
            workload(p);
        });
        worker.join();
        ::pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    }

    const std::string chosen = "kestrum::impl::library_call::library_call()";
    std::map<std::string, int> others;
    int chosen_points = 0;
    for (const kestrum::test::census::record& r : kestrum::test::census::records()) {
        if (r.call == "pthread_testcancel" && !r.stack.empty() && r.stack.front() == chosen) {
            ++chosen_points;
            continue;
        }
        std::string where = r.call;
        for (const std::string& frame : r.stack) {
            where += "\n    " + frame;
        }
        ++others[where];
    }
    EXPECT_GT(kestrum::test::census::calls_seen(), 1000);
    EXPECT_GT(chosen_points, 100);
    std::string listed;
    for (const auto& [where, times] : others) {
        listed += std::to_string(times) + " x " + where + "\n";
    }
    EXPECT_TRUE(others.empty()) << others.size() << " other places:\n" << listed;
    std::ifstream logged(p.log);
    const std::string log_text((std::istreambuf_iterator<char>(logged)), std::istreambuf_iterator<char>());
    EXPECT_NE(log_text.find("IFCNOSUCHTYPE"), std::string::npos) << log_text;
}

} // namespace
