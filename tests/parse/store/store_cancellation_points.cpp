// A thread cancelled while it is in a call of the library never ends the process: the cancellation
// takes effect at the entry of a call, or after the call, and what the call leaves on disk is whole
// or absent (a folder a store was to be made in is left empty); the model it worked on is as before
// the call or as the whole call leaves it, and the log stream stays good for the messages after.
// Each call is cancelled at every cancellation point it reaches, one run each: the cancellation is
// asked for by the system call at that point (see cancelling_calls.h), on the calling thread, before
// the call goes on. Each run is a child process under a watchdog; the parent never starts RocksDB,
// whose threads a child would not have.

#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kestrum/file.h"
#include "kestrum/file_reader.h"
#include "kestrum/global_id.h"
#include "kestrum/instance_streamer.h"
#include "kestrum/logger.h"
#include "kestrum/plugin.h"
#include "kestrum/rocks_db_file_storage.h"
#include "parse/store/cancelled_commit.h"
#include "parse/store/model_probes.h"
#include "parse/store/wall_store.h"
#include "support/cancelled_worker.h"
#include "support/cancelling_calls.h"
#include "support/temp_directory.h"
#include "support/watchdog.h"

namespace {

namespace fs = std::filesystem;
namespace wall_store = kestrum::test::wall_store;

using kestrum::file;
using kestrum::test::count_instances;

constexpr int stored_instances = 5;

// The paths a run works on, in a folder of its own.
struct run_paths {
    fs::path text;
    fs::path store;
    fs::path new_store;
    fs::path damaged;
    fs::path log;
};

run_paths paths_in(const fs::path& folder) {
    return {folder / "model.ifc", folder / "store", folder / "new", folder / "damaged.ifc", folder / "log.txt"};
}

// What a row's call works on, made by the run and outliving the calling thread, cancelled or not, so
// that what the call left can be looked at. Messages go to a file, through the system's writes.
struct scene {
    kestrum::logger log;
    std::ofstream messages;
    std::unique_ptr<file> model;
    // A second model, for calls that take two.
    std::unique_ptr<file> other;
    // An instance a call is made on.
    express::base picked;
    std::optional<file::id_view_type::iterator> walk;
    run_paths paths;

    explicit scene(run_paths where) : messages(where.log), paths(std::move(where)) {
        log.set_output(nullptr, &messages);
    }
};

void initialize(file& f, const fs::path& text, bool lazy, bool paged) {
    f.lazy_indexing = lazy;
    f.paged_reading = paged;
    f.initialize(text.string(), kestrum::filetype::guess, false);
}

std::unique_ptr<file> read_text(scene& s, bool lazy, bool paged) {
    auto f = std::make_unique<file>(kestrum::uninitialized_tag{}, s.log);
    initialize(*f, s.paths.text, lazy, paged);
    return f;
}

// The wall's model and a line through many points, whose records fill several blocks of a store:
// a walk over them reads the store's files as it goes.
constexpr int line_points = 400;
constexpr int line = 1000;
constexpr int points_instances = stored_instances + line_points + 1;

std::string points_data() {
    std::string data = wall_store::data;
    std::string line_text = "#" + std::to_string(line) + "=IFCPOLYLINE((";
    for (int i = 0; i < line_points; ++i) {
        const std::string id = std::to_string(100 + i);
        data += "#" + id + "=IFCCARTESIANPOINT((" + std::to_string(i) + ".5,1.25,0.));\n";
        line_text += (i == 0 ? "#" : ",#") + id;
    }
    return data + line_text + "));\n";
}

// The text of the store's model with a record of too few attributes and one of no known type, which
// a read logs.
std::string damaged_text() {
    std::string text = editing_test::step_text(wall_store::data);
    const std::string end = "ENDSEC;\nEND-ISO-10303-21;";
    return text.insert(text.rfind(end), "#90=IFCWALL('too few');\n#91=IFCNOSUCHTYPE(1);\n");
}

void read_wall(file& f) {
    static_cast<void>(f.instance_by_id(wall_store::wall).get_attribute_value(wall_store::name));
}

void edit(file& f) { f.create(f.schema()->declaration_by_name("IfcCartesianPoint")); }


// What a row's model is: "none", or its status and count of instances.
std::string model_state(scene& s) {
    if (!s.model) {
        return "none";
    }
    return "status " + std::to_string(s.model->status) + ", " + std::to_string(count_instances(*s.model)) +
           " instances";
}

// The header of `f` as the writer prints it, its time stamp left out.
std::string header_of(file& f) {
    std::ostringstream text;
    f.header->write(text);
    std::string said = text.str();
    const std::string stamp = "'" + f.header->file_name().time_stamp() + "'";
    if (const std::size_t at = said.find(stamp); at != std::string::npos) {
        said.replace(at, stamp.size(), "'<time>'");
    }
    return said;
}

// The header a new model is given.
std::string default_header() {
    kestrum::logger log;
    file made(&editing_test::test_schema(), kestrum::filetype::spf, "", log);
    return header_of(made);
}

// What the folder at `path` holds, as a run expects it: "absent", "empty", or a store's count of
// instances, and for a store without any whether it has the header a new model is given ("0
// instances, the default header"); anything else is said as it is.
std::string left_at(const fs::path& path) {
    std::error_code error;
    if (!fs::exists(path, error)) {
        return "absent";
    }
    if (fs::is_empty(path, error)) {
        return "empty";
    }
    kestrum::logger log;
    std::ostringstream messages;
    log.set_output(nullptr, &messages);
    file f(path.string(), kestrum::filetype::rocksdb, true, log);
    if (f.status != 0) {
        return "no store (status " + std::to_string(f.status) + "): " + messages.str();
    }
    const int count = count_instances(f);
    if (count == 0) {
        const std::string header = header_of(f);
        return "0 instances, " + (header == default_header() ? "the default header" : "the header " + header);
    }
    return std::to_string(count) + " instances";
}

// Whether a hidden folder of a creation beside `path` is left next to it.
bool sibling_left(const fs::path& path) {
    const std::string stem = "." + path.filename().string() + ".kestrum-creating-";
    for (const fs::directory_entry& entry : fs::directory_iterator(path.parent_path())) {
        if (entry.path().filename().string().starts_with(stem)) {
            return true;
        }
    }
    return false;
}

struct cancelled_call {
    const char* name;
    // Made on the calling thread before the count of its cancellation points starts.
    std::function<void(scene&)> before;
    std::function<void(scene&)> call;
    // What the run leaves, each allowed outcome (see left_at), and where.
    std::vector<std::string> allowed;
    std::function<fs::path(const run_paths&)> checked;
    // A creation that left the path as it was ("absent" or "empty") is made again there uncancelled.
    bool made_again = false;
};

void PrintTo(const cancelled_call& call, std::ostream* out) { *out << call.name; }

fs::path store_of(const run_paths& paths) { return paths.store; }
fs::path new_store_of(const run_paths& paths) { return paths.new_store; }

const std::string whole = std::to_string(stored_instances) + " instances";
const std::string made_whole = "0 instances, the default header";

const cancelled_call calls[] = {
    {"a writable open", [](scene&) {},
     [](scene& s) {
         s.model = std::make_unique<file>(s.paths.store.string(), kestrum::filetype::rocksdb, false, s.log);
     },
     {whole}, store_of},
    {"a read-only open", [](scene&) {},
     [](scene& s) {
         s.model = std::make_unique<file>(s.paths.store.string(), kestrum::filetype::rocksdb, true, s.log);
         read_wall(*s.model);
     },
     {whole}, store_of},
    {"a creation beside", [](scene&) {},
     [](scene& s) {
         s.model = std::make_unique<file>(&editing_test::test_schema(), kestrum::filetype::rocksdb,
                                          s.paths.new_store.string(), s.log);
     },
     {"absent", made_whole}, new_store_of, true},
    {"a creation in place", [](scene& s) { fs::create_directory(s.paths.new_store); },
     [](scene& s) {
         s.model = std::make_unique<file>(&editing_test::test_schema(), kestrum::filetype::rocksdb,
                                          s.paths.new_store.string(), s.log, kestrum::store_creation::in_place);
     },
     {"empty", made_whole}, new_store_of, true},
    {"a full read", [](scene&) {},
     [](scene& s) {
         s.model = read_text(s, false, false);
         read_wall(*s.model);
     },
     {"absent"}, new_store_of},
    {"a lazy read", [](scene&) {},
     [](scene& s) {
         s.model = read_text(s, true, false);
         read_wall(*s.model);
     },
     {"absent"}, new_store_of},
    {"a paged read", [](scene&) {},
     [](scene& s) {
         s.model = read_text(s, false, true);
         read_wall(*s.model);
     },
     {"absent"}, new_store_of},
    // The walk sees the store as it was before the edit; the model is let go after it.
    {"a walk let go",
     [](scene& s) {
         s.model = std::make_unique<file>(s.paths.store.string(), kestrum::filetype::rocksdb, false, s.log);
         s.walk.emplace(s.model->id_view.begin());
         edit(*s.model);
     },
     [](scene& s) {
         s.walk.reset();
         s.model.reset();
     },
     {std::to_string(stored_instances + 1) + " instances"}, store_of},
    {"a model destroyed",
     [](scene& s) {
         s.model = std::make_unique<file>(s.paths.store.string(), kestrum::filetype::rocksdb, false, s.log);
         edit(*s.model);
     },
     [](scene& s) { s.model.reset(); }, {std::to_string(stored_instances + 1) + " instances"}, store_of},
    // The reads log what they find damaged; the model is as before the call or as a whole read.
    {"a damaged read logged",
     [](scene& s) { s.model = std::make_unique<file>(kestrum::uninitialized_tag{}, s.log); },
     [](scene& s) { initialize(*s.model, s.paths.damaged, false, false); }, {"absent"}, new_store_of},
    {"a model read again lazily",
     [](scene& s) { s.model = read_text(s, false, false); },
     [](scene& s) { initialize(*s.model, s.paths.damaged, true, false); }, {"absent"}, new_store_of},
    {"a model read again paged",
     [](scene& s) { s.model = read_text(s, false, false); },
     [](scene& s) { initialize(*s.model, s.paths.damaged, false, true); }, {"absent"}, new_store_of},
    {"a store read again from text",
     [](scene& s) {
         s.model = std::make_unique<file>(s.paths.store.string(), kestrum::filetype::rocksdb, true, s.log);
     },
     [](scene& s) { initialize(*s.model, s.paths.damaged, false, false); }, {whole}, store_of},
    {"plug-in discovery", [](scene&) {},
     [](scene&) {
         kestrum::plugin::manager plugins;
         plugins.add_search_path(KESTRUM_LIBRARY_DIR);
         static_cast<void>(plugins.discover("kestrum_"));
         static_cast<void>(plugins.discover_exact("libkestrum_parse.so"));
     },
     {"absent"}, new_store_of},
};

// One run of a row's call on a thread of its own, its `nth` cancellation point cancelling it.
struct call_run {
    const cancelled_call* call;
    scene& s;
    long nth;
    long points = 0;
    std::string threw;
    std::string model_before;
    std::string model_after;
};

// What the call left of the model is taken down when the thread leaves the call, cancelled or not,
// and the model goes then, on that thread, as it would in a program.
struct model_taken_down {
    call_run& run;
    ~model_taken_down() {
        run.model_after = model_state(run.s);
        run.s.walk.reset();
        run.s.model.reset();
    }
};

// After the call, the thread reaches a cancellation point of its own, as a program would: a
// cancellation asked for in the call and held off until its end takes effect there at the latest.
void* run_call(void* argument) {
    call_run& run = *static_cast<call_run*>(argument);
    scene& s = run.s;
    const model_taken_down at_the_end{run};
    try {
        run.call->before(s);
        run.model_before = model_state(s);
        kestrum::test::cancel_at_call_on_this_thread(run.nth);
        run.call->call(s);
    } catch (const std::exception& e) {
        run.threw = e.what();
    }
    run.points = kestrum::test::calls_on_this_thread();
    kestrum::test::cancel_at_call_on_this_thread(0);
    ::pthread_testcancel();
    return nullptr;
}

// What went wrong with the run's log stream, if anything: it failed, or a message written after the
// run was lost.
std::string log_stream_faults(scene& s) {
    std::string faults;
    if (!s.messages.good()) {
        faults += "the log stream failed; ";
    }
    s.log.message(kestrum::logger::error, "a later message", {});
    std::ifstream logged(s.paths.log);
    const std::string log_text((std::istreambuf_iterator<char>(logged)), std::istreambuf_iterator<char>());
    if (log_text.find("a later message") == std::string::npos) {
        faults += "a later message was lost; ";
    }
    return faults;
}

// The outcome of a run: "cancelled", "completed" (a cancellation lost) or "not reached, points N"
// (the call ended after N cancellation points, before its `nth`) on the first line, followed by
// "; model " and the model's state when `whole_model` is empty, and on the next what went wrong, if
// anything: the model neither as before the call nor `whole_model`, the log stream failed, a
// message written after the run lost.
std::string outcome_of(const cancelled_call& call, const fs::path& fixture, long nth, const std::string& whole_model) {
    const kestrum::test::temp_directory folder;
    const run_paths paths = paths_in(folder.path());
    fs::copy(fixture / "model.ifc", paths.text);
    fs::copy(fixture / "damaged.ifc", paths.damaged);
    fs::copy(fixture / "store", paths.store, fs::copy_options::recursive);
    editing_test::test_schema();
    scene s(paths);
    call_run run{&call, s, nth, 0, {}, {}, {}};
    pthread_t thread;
    if (::pthread_create(&thread, nullptr, &run_call, &run) != 0) {
        return "no thread";
    }
    void* ended = nullptr;
    ::pthread_join(thread, &ended);
    std::string said = ended == PTHREAD_CANCELED ? "cancelled"
                       : run.points < nth       ? "not reached, points " + std::to_string(run.points)
                                                : "completed";
    const std::string& model = run.model_after;
    if (whole_model.empty()) {
        said += "; model " + model;
    }
    said += "\n";
    if (!run.threw.empty()) {
        said += "threw: " + run.threw + "; ";
    }
    if (!whole_model.empty() && model != run.model_before && model != whole_model) {
        said += "left the model " + model + " (before: " + run.model_before + ", whole: " + whole_model + "); ";
    }
    said += log_stream_faults(s);
    const std::string left = left_at(call.checked(paths));
    if (std::find(call.allowed.begin(), call.allowed.end(), left) == call.allowed.end()) {
        said += "left " + left + "; ";
    }
    if (call.made_again && (left == "absent" || left == "empty")) {
        try {
            scene again(paths);
            call.call(again);
        } catch (const std::exception& e) {
            said += "made again, threw: " + std::string(e.what()) + "; ";
        }
    }
    if (sibling_left(paths.new_store)) {
        said += "a hidden folder left beside; ";
    }
    return said;
}

// Runs each step in a child process of its own, all at once, and gives back the texts they returned,
// in order, failing the test program where one hangs. The watch starts once the children are: a
// child is given the stacks of the parent's other threads to reuse, and the sanitizer's marks of
// their frames, still on them, would fail the unwinding of a cancelled thread there.
std::vector<std::string> in_children(const std::string& what, const std::vector<std::function<std::string()>>& steps) {
    struct child {
        pid_t pid = -1;
        int output = -1;
    };
    std::vector<child> children(steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i) {
        int ends[2];
        if (::pipe(ends) != 0) {
            continue;
        }
        children[i].pid = ::fork();
        if (children[i].pid == 0) {
            ::close(ends[0]);
            const std::string said = steps[i]();
            static_cast<void>(::write(ends[1], said.data(), said.size()));
            ::close(ends[1]);
            std::exit(0);
        }
        ::close(ends[1]);
        children[i].output = ends[0];
    }
    const kestrum::test::hang_watch watch(what);
    std::vector<std::string> said(steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (children[i].pid < 0) {
            said[i] = "no child process";
            continue;
        }
        char block[256];
        for (ssize_t n; (n = ::read(children[i].output, block, sizeof block)) > 0;) {
            said[i].append(block, static_cast<std::size_t>(n));
        }
        ::close(children[i].output);
        int status = 0;
        ::waitpid(children[i].pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            said[i] += "the child ended with status " + std::to_string(status);
        }
    }
    return said;
}

// A row's name as a test's: its letters and digits, each other character "_".
template <typename Row>
std::string row_name(const ::testing::TestParamInfo<Row>& info) {
    std::string name = info.param.name;
    std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
    return name;
}

// `most` of a call's `points` cancellation points (counted from 1), spread evenly; all when fewer.
std::vector<long> spread(long points, long most) {
    std::vector<long> nths;
    for (long i = 0; i < std::min(points, most); ++i) {
        nths.push_back(1 + i * points / std::min(points, most));
    }
    return nths;
}

// The outcomes of `run` for each of `nths`, each in a child process, a few at once, in order.
std::vector<std::string> outcomes_at(const std::string& what, const std::vector<long>& nths,
                                     const std::function<std::string(long)>& run) {
    const std::size_t at_once = std::clamp(std::thread::hardware_concurrency(), 1U, 4U);
    std::vector<std::string> outcomes;
    for (std::size_t first = 0; first < nths.size(); first += at_once) {
        std::vector<std::function<std::string()>> runs;
        for (std::size_t i = first; i < std::min(nths.size(), first + at_once); ++i) {
            runs.emplace_back([&, nth = nths[i]] { return run(nth); });
        }
        for (std::string& said : in_children(what, runs)) {
            outcomes.push_back(std::move(said));
        }
    }
    return outcomes;
}

// Rows whose calls reach more cancellation points are cancelled at this many of them, spread evenly.
constexpr long most_runs = 128;

// The store and the text the runs start from, made once for each suite.
class store_cancellation : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        fixture_ = new kestrum::test::temp_directory;
        const std::string made =
            watched("making the store", [] { return wall_store::made_quietly((fixture_->path() / "store").string()); });
        ASSERT_EQ(made, whole);
        fixture_->write("model.ifc", editing_test::step_text(wall_store::data));
        fixture_->write("damaged.ifc", damaged_text());
        const std::string points = watched("making the store of points", [] {
            kestrum::logger log;
            std::ostringstream messages;
            log.set_output(nullptr, &messages);
            {
                editing_test::model source(points_data());
                kestrum::test::import_into_store(*source.f, (fixture_->path() / "points").string(), log);
            }
            file f((fixture_->path() / "points").string(), kestrum::filetype::rocksdb, true, log);
            return std::to_string(count_instances(f)) + " instances";
        });
        ASSERT_EQ(points, std::to_string(points_instances) + " instances");
    }
    static void TearDownTestSuite() {
        delete fixture_;
        fixture_ = nullptr;
    }

    static std::string watched(const std::string& what, const std::function<std::string()>& step) {
        return in_children(what, {step}).front();
    }

    static kestrum::test::temp_directory* fixture_;
};

kestrum::test::temp_directory* store_cancellation::fixture_ = nullptr;

class store_cancellation_points : public store_cancellation, public ::testing::WithParamInterface<cancelled_call> {};

// The call is run once uncancelled to count its cancellation points, then cancelled at each of them
// (at most most_runs of them, spread over all), a few runs at once.
TEST_P(store_cancellation_points, never_abort_and_leave_the_store_whole_or_absent) {
    const cancelled_call& call = GetParam();
    const fs::path fixture = fixture_->path();
    const std::string counted =
        watched(call.name, [&] { return outcome_of(call, fixture, std::numeric_limits<long>::max(), {}); });
    const std::string prefix = "not reached, points ";
    ASSERT_TRUE(counted.starts_with(prefix)) << counted;
    ASSERT_EQ(counted.substr(counted.find('\n')), "\n") << counted;
    const long points = std::stol(counted.substr(prefix.size()));
    const std::string model_mark = "; model ";
    const std::string first_line = counted.substr(0, counted.find('\n'));
    const std::string whole_model = first_line.substr(first_line.find(model_mark) + model_mark.size());
    ASSERT_GT(points, 0);
    const std::vector<long> nths = spread(points, most_runs);
    const std::vector<std::string> outcomes =
        outcomes_at(call.name, nths, [&](long nth) { return outcome_of(call, fixture, nth, whole_model); });
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const std::string& said = outcomes[i];
        const std::string first_line = said.substr(0, said.find('\n'));
        EXPECT_TRUE(first_line == "cancelled" || first_line.starts_with("not reached"))
            << call.name << ", cancelled at point " << nths[i] << ": " << said;
        EXPECT_EQ(said.substr(said.find('\n') + 1), "")
            << call.name << ", cancelled at point " << nths[i] << ": " << said;
    }
}

INSTANTIATE_TEST_SUITE_P(calls, store_cancellation_points, ::testing::ValuesIn(calls), row_name<cancelled_call>);

// An edit whose commit met a cancellation, asked for before on a thread of a model other threads
// share, is undone once, and an add_entity after it is still one write: a process that ends at any
// system call the add_entity makes leaves its copies all there or none.
TEST_F(store_cancellation, an_add_entity_after_a_cancelled_commit_is_whole_or_absent_wherever_the_process_ends) {
    const fs::path fixture = fixture_->path();
    const kestrum::test::temp_directory runs;
    // The store copied to `store`, an edit of its model cancelled, then its add_entity with its
    // `nth` call ending the process (none for 0): how many calls the add_entity made.
    const auto add_after_a_cancelled_commit = [&](const fs::path& store, long nth) {
        return watched("an add_entity", [&] {
            fs::copy(fixture / "store", store, fs::copy_options::recursive);
            kestrum::logger log;
            std::ostringstream messages;
            log.set_output(nullptr, &messages);
            file f(store.string(), kestrum::filetype::rocksdb, false, log);
            kestrum::test::cancel_an_edit_at_its_commit(f);
            editing_test::model source(wall_store::data);
            const express::base copied = source.f->instance_by_id(5);
            kestrum::test::end_process_at_call_on_this_thread(nth);
            f.add_entity(copied);
            const long calls = kestrum::test::calls_on_this_thread();
            kestrum::test::cancel_at_call_on_this_thread(0);
            return std::to_string(calls);
        });
    };
    const auto left = [](const fs::path& store) { return watched("what is left", [&] { return left_at(store); }); };
    const fs::path counted = runs.path() / "counted";
    const long calls = std::stol(add_after_a_cancelled_commit(counted, 0));
    const std::string absent = std::to_string(stored_instances + 1) + " instances";
    const std::string whole_copy = left(counted);
    ASSERT_EQ(whole_copy, std::to_string(stored_instances + 6) + " instances");
    for (long nth = 1; nth <= calls; ++nth) {
        const fs::path killed = runs.path() / ("killed" + std::to_string(nth));
        add_after_a_cancelled_commit(killed, nth);
        const std::string said = left(killed);
        EXPECT_TRUE(said == absent || said == whole_copy)
            << "ended at call " << nth << " of " << calls << ": " << said;
    }
}

// Where the `i`th store of a loop of creations is made.
fs::path made_path(const run_paths& paths, int i) { return paths.new_store.parent_path() / ("made" + std::to_string(i)); }

// What a loop of creations left that no creation should: a folder that is neither as it was nor a
// whole new store.
std::string creations_spoiled(const run_paths& paths) {
    std::string spoiled;
    for (const fs::directory_entry& entry : fs::directory_iterator(paths.new_store.parent_path())) {
        if (entry.path().filename().string().starts_with("made")) {
            const std::string left = left_at(entry.path());
            if (left != "empty" && left != made_whole) {
                spoiled += "; " + entry.path().filename().string() + " left " + left;
            }
        }
    }
    return spoiled;
}

// A worker that repeats a call in a loop, cancelled by another thread with a plain pthread_cancel once
// it has made the call `calls_first` times and a while more: it ends, whatever it is in then, and no
// store it was making is left without its header.
struct repeated_call {
    const char* name;
    std::function<void(scene&)> before;
    std::function<void(scene&, int)> call;
};

const repeated_call repeated_calls[] = {
    {"making stores beside", [](scene&) {},
     [](scene& s, int i) {
         file made(&editing_test::test_schema(), kestrum::filetype::rocksdb, made_path(s.paths, i).string(), s.log);
     }},
    {"making stores in place", [](scene&) {},
     [](scene& s, int i) {
         fs::create_directory(made_path(s.paths, i));
         file made(&editing_test::test_schema(), kestrum::filetype::rocksdb, made_path(s.paths, i).string(), s.log,
                   kestrum::store_creation::in_place);
     }},
    {"opening read-only", [](scene&) {},
     [](scene& s, int) {
         file opened(s.paths.store.string(), kestrum::filetype::rocksdb, true, s.log);
         read_wall(opened);
     }},
    // A walk reads the store each time; the instances it meets are cached after the first.
    {"walking an open store",
     [](scene& s) {
         s.model = std::make_unique<file>(s.paths.store.string(), kestrum::filetype::rocksdb, true, s.log);
     },
     [](scene& s, int) { count_instances(*s.model); }},
    {"reading a damaged text, logged", [](scene&) {},
     [](scene& s, int) {
         file read(kestrum::uninitialized_tag{}, s.log);
         initialize(read, s.paths.damaged, false, false);
     }},
    {"discovering plug-ins", [](scene&) {},
     [](scene&, int) {
         kestrum::plugin::manager plugins;
         plugins.add_search_path(KESTRUM_LIBRARY_DIR);
         static_cast<void>(plugins.discover("kestrum_"));
     }},
};

constexpr int calls_first = 2;
constexpr std::chrono::milliseconds cancellation_delays[] = {std::chrono::milliseconds(0),
                                                             std::chrono::milliseconds(15),
                                                             std::chrono::milliseconds(60)};

TEST_F(store_cancellation, a_worker_cancelled_by_another_thread_ends) {
    const fs::path fixture = fixture_->path();
    for (const repeated_call& call : repeated_calls) {
        for (const std::chrono::milliseconds delay : cancellation_delays) {
            const std::string said = watched(call.name, [&] {
                const kestrum::test::temp_directory folder;
                const run_paths paths = paths_in(folder.path());
                fs::copy(fixture / "store", paths.store, fs::copy_options::recursive);
                fs::copy(fixture / "damaged.ifc", paths.damaged);
                editing_test::test_schema();
                scene s(paths);
                call.before(s);
                const std::string ended =
                    kestrum::test::cancelled_while_repeating([&](int i) { call.call(s, i); }, calls_first, delay);
                return (s.messages.good() ? ended : ended + ", the log stream failed") + creations_spoiled(paths);
            });
            EXPECT_EQ(said, "cancelled") << call.name << ", cancelled after " << delay.count() << " ms more";
        }
    }
}

// Public calls that reach a cancellation point, each with a cancellation asked for before it or at a
// cancellation point within it. Each runs whole: it acts on the cancellation at its entry, before
// it changed or wrote anything, or holds it off to its end; it tests for one once at most, first,
// and meets no cancellation point with the thread's cancellation enabled. What writes writes to the
// run's log stream, unbuffered, so that every write reaches the system; the stream stays good and a
// later message is written.
struct whole_call {
    const char* name;
    // Made on the calling thread before the count of its cancellation points starts.
    std::function<void(scene&)> before;
    std::function<void(scene&)> call;
    // What the call changes, as it stands.
    std::function<std::string(scene&)> state;
};

void PrintTo(const whole_call& call, std::ostream* out) { *out << call.name; }

std::string nothing(scene&) { return {}; }

std::string written(scene& s) { return std::to_string(s.messages.tellp()) + " bytes written"; }

std::string stored_model(scene& s) { return model_state(s) + ", the header " + header_of(*s.model); }

// The store of points, open for editing.
void open_points(scene& s) {
    s.model = std::make_unique<file>(s.paths.store.string(), kestrum::filetype::rocksdb, false, s.log);
}

// The line through the points, in the store of points.
void pick_line(scene& s) {
    open_points(s);
    s.picked = s.model->instance_by_id(line);
}

using whole_buffer = kestrum::file_reader<kestrum::full_buffer_impl>;

const whole_call whole_calls[] = {
    {"a status line", [](scene&) {}, [](scene& s) { kestrum::write_status(s.messages, "a status line", true); },
     written},
    {"a progress bar", [](scene&) {},
     [](scene& s) {
         kestrum::logger bar;
         bar.set_output(&s.messages, nullptr);
         bar.progress_bar(20);
     },
     written},
    {"an instance written", pick_line, [](scene& s) { s.picked.to_string(s.messages, true); }, written},
    {"a header written", open_points, [](scene& s) { s.model->header->write(s.messages); }, written},
    {"a first GlobalId", [](scene&) {}, [](scene& s) { static_cast<void>(kestrum::global_id(s.log)); }, nothing},
    {"a streamer over a file", [](scene&) {},
     [](scene& s) { kestrum::instance_streamer<whole_buffer> streamer(s.paths.text.string(), false, nullptr, s.log); },
     nothing},
    {"a file read whole", [](scene&) {}, [](scene& s) { whole_buffer read(s.paths.text.string()); }, nothing},
    {"a file read in pages", [](scene&) {},
     [](scene& s) {
         const kestrum::file_reader<kestrum::paged_file_impl> read(s.paths.text.string(), 512, 2);
         for (std::uint64_t at = 0; at < read.source()->size(); at += 512) {
             static_cast<void>(read.source()->get(at));
         }
     },
     nothing},
    {"the default header set", open_points, [](scene& s) { s.model->set_default_header_values(); }, stored_model},
    {"a header assigned",
     [](scene& s) {
         open_points(s);
         s.other = read_text(s, false, false);
     },
     [](scene& s) { s.model->header->assign(*s.other->header); }, stored_model},
    {"the inverses built", open_points, [](scene& s) { s.model->build_inverses(); }, stored_model},
    {"a batch removed",
     [](scene& s) {
         open_points(s);
         s.model->batch_mode = true;
         s.model->remove_entity(s.model->instance_by_id(100));
     },
     [](scene& s) { s.model->unbatch(); }, stored_model},
    {"an edit of the storage", open_points,
     [](scene& s) {
         std::get<kestrum::impl::rocks_db_file_storage>(s.model->storage).edit([&] {
             edit(*s.model);
             read_wall(*s.model);
         });
     },
     stored_model},
    {"a traversal", pick_line, [](scene& s) { static_cast<void>(file::traverse(s.picked)); }, stored_model},
    {"a unit looked up", open_points, [](scene& s) { static_cast<void>(s.model->get_unit("LENGTHUNIT")); },
     stored_model},
    {"a query by type", open_points,
     [](scene& s) { static_cast<void>(s.model->instances_by_type("IfcCartesianPoint")); }, stored_model},
    {"a query by GlobalId", open_points,
     [](scene& s) { static_cast<void>(s.model->instance_by_guid(wall_store::wall_global_id)); }, stored_model},
    {"a query of references", open_points,
     [](scene& s) { static_cast<void>(s.model->get_inverse(100, nullptr, -1)); }, stored_model},
    {"a list of references read", pick_line,
     [](scene& s) {
         const std::vector<express::base> points = s.picked.get_attribute_value(0);
         static_cast<void>(points);
     },
     stored_model},
};

// One run of a row's call on a thread of its own, cancelled before the call (`nth` 0) or at its
// `nth` cancellation point.
struct whole_run {
    whole_run(const whole_call& row, scene& where, long at) : call(&row), s(where), nth(at) {}

    const whole_call* call;
    scene& s;
    long nth;
    bool returned = false;
    bool counted = false;
    long points = 0;
    long enabled_points = 0;
    long tests = 0;
    long points_before_test = -1;
    std::string before;
    std::string after;
    std::string threw;

    void count() {
        if (!counted) {
            points = kestrum::test::calls_on_this_thread();
            enabled_points = kestrum::test::calls_with_cancellation_enabled_on_this_thread();
            tests = kestrum::test::tests_on_this_thread();
            points_before_test = kestrum::test::calls_before_first_test_on_this_thread();
            counted = true;
        }
    }
};

// The thread's calls are counted when it leaves the call, cancelled or not. What the call left is
// looked at once the thread ended: a cancelled thread's stack still bears the sanitizer's marks of
// the frames it left by unwinding.
struct whole_run_ended {
    whole_run& run;
    ~whole_run_ended() { run.count(); }
};

void* run_whole_call(void* argument) {
    whole_run& run = *static_cast<whole_run*>(argument);
    const whole_run_ended at_the_end{run};
    try {
        run.call->before(run.s);
        run.before = run.call->state(run.s);
        kestrum::test::cancel_at_call_on_this_thread(run.nth);
        if (run.nth == 0) {
            ::pthread_cancel(::pthread_self());
        }
        run.call->call(run.s);
        run.count();
        run.returned = true;
    } catch (const std::exception& e) {
        run.count();
        run.threw = e.what();
    }
    kestrum::test::cancel_at_call_on_this_thread(0);
    ::pthread_testcancel();
    return nullptr;
}

// The outcome of a run: on the first line "completed", "cancelled at the entry" (nothing reached,
// nothing changed), "cancelled in the call" or "not cancelled, points N" (a run with no
// cancellation asked for, which made N calls); on the next what went wrong, if anything.
std::string whole_outcome(const whole_call& call, const fs::path& fixture, long nth) {
    const kestrum::test::temp_directory folder;
    const run_paths paths = paths_in(folder.path());
    fs::copy(fixture / "model.ifc", paths.text);
    fs::copy(fixture / "points", paths.store, fs::copy_options::recursive);
    editing_test::test_schema();
    scene s(paths);
    s.messages << std::unitbuf;
    whole_run run(call, s, nth);
    pthread_t thread;
    if (::pthread_create(&thread, nullptr, &run_whole_call, &run) != 0) {
        return "no thread";
    }
    void* ended = nullptr;
    ::pthread_join(thread, &ended);
    run.after = call.state(s);
    std::string said;
    if (ended != PTHREAD_CANCELED) {
        said = "not cancelled, points " + std::to_string(run.points);
    } else if (run.returned) {
        said = "completed";
    } else if (run.points == 0 && run.after == run.before) {
        said = "cancelled at the entry";
    } else {
        said = "cancelled in the call after " + std::to_string(run.points) + " calls, " + run.before + " -> " +
               run.after;
    }
    said += "\n";
    if (!run.threw.empty()) {
        said += "threw: " + run.threw + "; ";
    }
    if (run.enabled_points != 0) {
        said += std::to_string(run.enabled_points) + " calls with cancellation enabled; ";
    }
    if (run.tests > 1) {
        said += "tested for a cancellation " + std::to_string(run.tests) + " times; ";
    }
    if (run.points_before_test > 0) {
        said += "tested for a cancellation after " + std::to_string(run.points_before_test) + " calls; ";
    }
    said += log_stream_faults(s);
    return said;
}

class whole_public_calls : public store_cancellation, public ::testing::WithParamInterface<whole_call> {};

// Rows are cancelled before the call, and at this many of its cancellation points, spread evenly.
constexpr long most_whole_runs = 12;

TEST_P(whole_public_calls, act_on_a_cancellation_at_their_entry_or_run_whole) {
    const whole_call& call = GetParam();
    const fs::path fixture = fixture_->path();
    const std::string counted =
        watched(call.name, [&] { return whole_outcome(call, fixture, std::numeric_limits<long>::max()); });
    const std::string prefix = "not cancelled, points ";
    ASSERT_TRUE(counted.starts_with(prefix)) << counted;
    ASSERT_EQ(counted.substr(counted.find('\n')), "\n") << counted;
    const long points = std::stol(counted.substr(prefix.size()));
    std::vector<long> nths = spread(points, most_whole_runs);
    nths.insert(nths.begin(), 0);
    const std::vector<std::string> outcomes =
        outcomes_at(call.name, nths, [&](long nth) { return whole_outcome(call, fixture, nth); });
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const std::string& said = outcomes[i];
        const std::string first_line = said.substr(0, said.find('\n'));
        EXPECT_TRUE(first_line == "completed" || (nths[i] == 0 && first_line == "cancelled at the entry"))
            << call.name << ", cancelled at point " << nths[i] << ": " << said;
        EXPECT_EQ(said.substr(said.find('\n') + 1), "")
            << call.name << ", cancelled at point " << nths[i] << ": " << said;
    }
}

INSTANTIATE_TEST_SUITE_P(calls, whole_public_calls, ::testing::ValuesIn(whole_calls), row_name<whole_call>);

} // namespace
