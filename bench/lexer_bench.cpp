// Tokenising speed of the whole-buffer reader, beside a plain memchr scan of the same bytes.
//
// The input file is named by the environment variable KESTRUM_BENCH_IFC; write one with
//   python3 <shared>/tools/gen_ifc.py --mb 100 /tmp/bench.ifc
// and run  KESTRUM_BENCH_IFC=/tmp/bench.ifc lexer_bench

#include "text/spf_lexer_impl.h"

#include "kestrum/logger.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

using reader_type = kestrum::file_reader<kestrum::full_buffer_impl>;

// The static is initialised on the first call and then shared by all the benchmarks here, so the
// file is opened once, before a timed loop starts. Without the environment variable it stays null:
// the run is marked as skipped and the caller must return on the null pointer. The static keeps
// ownership of the reader.
const reader_type* input(benchmark::State& state) {
    static const std::unique_ptr<reader_type> reader = [] {
        const char* path = std::getenv("KESTRUM_BENCH_IFC");
        return path ? std::make_unique<reader_type>(path) : nullptr;
    }();
    if (!reader) {
        state.SkipWithError("set KESTRUM_BENCH_IFC to an IFC file (write one with gen_ifc.py)");
    }
    return reader.get();
}

// Moves over every token as the push mode's statement counter does: no texts, literals skipped.
struct counting_consumer {
    static constexpr bool needs_text = false;
    kestrum::spf_lexer<reader_type>& lexer;
    std::size_t tokens = 0;

    bool punctuation(char, std::size_t) { return ++tokens, false; }
    // The literal is passed over through the lexer's own decoder, then counted like any other
    // token; the comma operator makes the result false, as in every callback here.
    bool string_literal(std::size_t) {
        lexer.decoder().skip();
        return ++tokens, false;
    }
    bool identifier(std::size_t, int) { return ++tokens, false; }
    bool binary(std::size_t, const std::string&) { return ++tokens, false; }
    bool enumeration(std::size_t, const std::string&) { return ++tokens, false; }
    bool word(std::size_t, const std::string&) { return ++tokens, false; }
};

// Takes every token's text as a parser does: literals decoded, scratch strings handed back.
struct text_consumer {
    kestrum::spf_lexer<reader_type>& lexer;
    std::size_t bytes = 0;

    bool punctuation(char, std::size_t) { return false; }
    // The text is a reference to a pooled string, so its size is added before the entry is handed
    // back.
    bool string_literal(std::size_t) {
        std::string& text = lexer.get_temp_string();
        text = lexer.decoder();
        bytes += text.size();
        lexer.pop_pool_entry();
        return false;
    }
    // No text arrives here, so nothing is popped. Only the lowest bit of the number is added: 7
    // adds 1, 8 adds 0, which makes the result depend on the number.
    bool identifier(std::size_t, int name) { return bytes += static_cast<std::size_t>(name) & 1, false; }
    bool binary(std::size_t, const std::string& text) { return take(text); }
    bool enumeration(std::size_t, const std::string& text) { return take(text); }
    bool word(std::size_t, const std::string& text) { return take(text); }
    // The size is read before the pop, since the text may live in the entry being released. Each
    // call pops exactly one entry.
    bool take(const std::string& text) {
        bytes += text.size();
        lexer.pop_pool_entry();
        return false;
    }
};

template <typename Consumer>
void tokenise(benchmark::State& state) {
    const reader_type* source = input(state);
    if (source == nullptr) {
        return;
    }
    kestrum::logger log;
    for (auto _ : state) {
        // The shared reader is const, so each pass scans with a copy of its own; making the copy
        // and the lexer is part of the measured time.
        reader_type reader = *source;
        kestrum::spf_lexer<reader_type> lexer(&reader, log);
        Consumer consumer{lexer};
        lexer.scan(consumer);
        benchmark::DoNotOptimize(consumer);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source->size()));
}

void memchr_scan(benchmark::State& state) {
    const reader_type* source = input(state);
    if (source == nullptr) {
        return;
    }
    const std::string_view bytes = source->contiguous();
    for (auto _ : state) {
        std::size_t statements = 0;
        // In "a;b;" the matches are at offsets 1 and 3; then at equals end, memchr gets length 0
        // and returns null, leaving a count of 2. Semicolons inside literals count too.
        for (const char* at = bytes.data(), *end = at + bytes.size();
             (at = static_cast<const char*>(std::memchr(at, ';', static_cast<std::size_t>(end - at)))) != nullptr;
             ++at) {
            ++statements;
        }
        benchmark::DoNotOptimize(statements);
    }
    // Computed as in tokenise, so the rates compare directly: 3 passes over 100 MB report 300 MB.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source->size()));
}

BENCHMARK(memchr_scan)->Unit(benchmark::kMillisecond);
BENCHMARK(tokenise<counting_consumer>)->Name("lexer_whole_buffer_no_text")->Unit(benchmark::kMillisecond);
BENCHMARK(tokenise<text_consumer>)->Name("lexer_whole_buffer_text")->Unit(benchmark::kMillisecond);

} // namespace
