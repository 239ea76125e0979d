// Opening a very large file through the page cache and lazily, then checking the answers of the
// model's queries against what was counted in the text itself; each run reports its open and query
// times and the process's peak resident memory. bench/stress_1gb.sh writes the file and the
// expected answers and runs each benchmark in a process of its own, so each peak is its own.
//
//   KESTRUM_LARGE_FILE=<ifc> KESTRUM_LARGE_FILE_EXPECTED=<answers> large_file_bench
//
// The answers file has one line "instances <n>", one line "type <TYPE> <n>" per entity type (upper
// case) and lines "probe <id> <TYPE> [<GlobalId>]" for instances to look up by id and GlobalId.

#include "kestrum/attribute_value.h"
#include "kestrum/file.h"
#include "kestrum/logger.h"
#include "kestrum/plugin.h"
#include "kestrum/schema.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct probe {
    int id;
    std::string type;
    std::string guid;
};

struct expected_answers {
    std::size_t instances = 0;
    std::map<std::string, std::size_t> per_type;
    std::vector<probe> probes;
};

expected_answers read_answers(const char* path) {
    expected_answers answers;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string kind;
        fields >> kind;
        if (kind == "instances") {
            fields >> answers.instances;
        } else if (kind == "type") {
            std::string type;
            std::size_t count = 0;
            fields >> type >> count;
            answers.per_type[type] = count;
        } else if (kind == "probe") {
            probe p;
            fields >> p.id >> p.type >> p.guid;
            answers.probes.push_back(p);
        }
    }
    return answers;
}

std::string upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

// "#<id>", built by appending: optimised, GCC takes a text put in front of a temporary string for
// copies that may overlap.
std::string instance_named(int id) {
    std::string text = "#";
    text += std::to_string(id);
    return text;
}

// The first disagreement between the model and the answers, or an empty text.
std::string check_queries(kestrum::file& model, const expected_answers& answers) {
    std::size_t total = 0;
    std::map<std::string, std::size_t> per_type;
    for (auto type = model.types_begin(); !(type == model.types_end()); ++type) {
        const std::size_t n = model.instances_by_type_excl_subtypes(*type).size();
        per_type[upper((*type)->name())] = n;
        total += n;
    }
    if (total != answers.instances) {
        return "the model has " + std::to_string(total) + " instances, the text " + std::to_string(answers.instances);
    }
    if (per_type != answers.per_type) {
        return "the instance counts per type differ from the text's";
    }
    for (const probe& p : answers.probes) {
        const express::base instance = model.instance_by_id(p.id);
        if (upper(instance.declaration()->name()) != p.type) {
            return instance_named(p.id) + " is not of type " + p.type;
        }
        if (p.guid.empty() || !instance.declaration()->is(*model.ifcroot_type)) {
            continue;
        }
        const std::string guid = instance.get_attribute_value(0);
        if (guid != p.guid || model.instance_by_guid(p.guid).id() != instance.id()) {
            return instance_named(p.id) + " is not found by its GlobalId " + p.guid;
        }
    }
    return "";
}

void open_and_query(benchmark::State& state, bool lazy) {
    const char* path = std::getenv("KESTRUM_LARGE_FILE");
    const char* answers_path = std::getenv("KESTRUM_LARGE_FILE_EXPECTED");
    if (path == nullptr || answers_path == nullptr) {
        state.SkipWithError("set KESTRUM_LARGE_FILE and KESTRUM_LARGE_FILE_EXPECTED (bench/stress_1gb.sh does)");
        return;
    }
    kestrum::plugin::set_search_paths({KESTRUM_LIBRARY_DIR});
    const expected_answers answers = read_answers(answers_path);
    using clock = std::chrono::steady_clock;
    for (auto _ : state) {
        kestrum::logger log;
        log.set_output(static_cast<std::ostream*>(nullptr), static_cast<std::ostream*>(nullptr));
        kestrum::file model(kestrum::uninitialized_tag{}, log);
        model.lazy_indexing = lazy;
        model.paged_reading = !lazy;
        const auto start = clock::now();
        model.initialize(path, kestrum::filetype::spf, true);
        const auto opened = clock::now();
        if (model.status != 0 || log.max_severity() >= kestrum::logger::error || model.lazy_indexing != lazy) {
            state.SkipWithError(("the file did not open cleanly: " + log.get_log().substr(0, 500)).c_str());
            return;
        }
        std::string disagreement;
        try {
            disagreement = check_queries(model, answers);
        } catch (const std::exception& e) {
            disagreement = e.what();
        }
        if (!disagreement.empty()) {
            state.SkipWithError(disagreement.c_str());
            return;
        }
        state.counters["open_s"] = std::chrono::duration<double>(opened - start).count();
        state.counters["queries_s"] = std::chrono::duration<double>(clock::now() - opened).count();
    }
    state.counters["instances"] = static_cast<double>(answers.instances);
    state.counters["probes"] = static_cast<double>(answers.probes.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * std::filesystem::file_size(path)));
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void paged_open_and_queries(benchmark::State& state) { open_and_query(state, false); }
void lazy_open_and_queries(benchmark::State& state) { open_and_query(state, true); }

BENCHMARK(paged_open_and_queries)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(lazy_open_and_queries)->Unit(benchmark::kSecond)->Iterations(1);

} // namespace
