/*
 * Drives a logger through its public calls and checks what comes out in three formats: plain
 * lines, JSON lines and in-memory records. Text goes to narrow or wide streams, or to a buffer
 * read with get_log() when the log stream is null; records are checked with count(). Small
 * builders make walls and bags whose exchange-file text is known exactly, so output can be matched
 * against strict regular expressions. The order of calls matters in many tests: verbosity, format
 * and output are set before the message that depends on them, and owners are kept or dropped on
 * purpose because loggers and references do not keep a record alive.
 */
#include "kestrum/logger.h"

#include "kestrum/instance_data.h"
#include "support/product_schema.h"
#include "values/variant_array_impl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using kestrum::logger;
using kestrum::test::make_record;
using kestrum::test::product_schema;

// The `$` is an ordinary character of the id, so patterns that look for this value have to write
// it as `\$`.
const std::string guid = "2O2Fr$t4X7Zf8NOew3FLOH";

// Of the three slots, slot 1 is left unset, so the text reads `#1=IfcWall('<global_id>',$,7)`. The
// returned pointer is the sole owner: a caller that passes on the temporary without storing it
// gets a reference that expires at the end of the statement.
std::shared_ptr<kestrum::instance_data> make_wall(std::uint32_t id, const std::string& global_id) {
    auto wall = make_record(product_schema::get().wall, id, 3);
    wall->row()->set(0, std::string(global_id));
    wall->row()->set(2, 7LL);
    return wall;
}

// A record whose exchange-file text "#7=Bag('...')" has exactly `length` characters.
std::shared_ptr<kestrum::instance_data> make_text_of_length(std::size_t length) {
    // `#7=Bag('` takes 8 characters and `')` takes 2, so the filler is length - 10: asking for 256
    // gives 246 times `x`. A length below 10 would wrap around, since size_t is unsigned.
    auto bag = make_record(product_schema::get().bag, 7, 1);
    bag->row()->set(0, std::string(length - 10, 'x'));
    return bag;
}

// set_output accepts narrow and wide stream pairs. Two bare nullptr arguments would fit both, so
// the type has to be spelled out when neither argument is a real stream.
constexpr auto no_stream = static_cast<std::ostream*>(nullptr);
// Covers whole seconds. Patterns for plain performance lines add `\.\d{3}` themselves, because
// those times carry milliseconds.
const std::string date_time = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)";

// Timer totals come from the steady clock; waiting for it to move makes "later" strictly larger.
void wait_for_clock_tick() {
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() == start) {
    }
}

// The texts of the buffered plain lines that carry `code`.
std::vector<std::string> texts_of(const logger& log, const std::string& code) {
    std::vector<std::string> texts;
    std::istringstream lines(log.get_log());
    // The code is spliced in as regular expression source, so it must hold no special characters.
    // The capture is the rest of the line after the time, and would include a `{GlobalId}` prefix
    // if a product were set. Lines without a code have one bracket fewer and do not match.
    const std::regex line(R"(\[\w+\] \[)" + code + R"(\] \[[^\]]+\] (.*))");
    std::string text;
    while (std::getline(lines, text)) {
        std::smatch m;
        if (std::regex_match(text, m, line)) {
            texts.push_back(m[1]);
        }
    }
    return texts;
}

} // namespace

// Severity is tracked even while no text is kept. Notice is the starting value, messages filtered
// out by verbosity leave it alone, and a warning raises it although there is nowhere to write.
TEST(logger, writes_nothing_before_an_output_is_set) {
    logger log;
    EXPECT_EQ(log.max_severity(), logger::notice);
    log.message(logger::debug, "below the verbosity", {});
    log.message(logger::performance, "timer", {});
    EXPECT_EQ(log.max_severity(), logger::notice);
    log.message(logger::warning, "SYN", 1, "bad token", {});
    EXPECT_EQ(log.max_severity(), logger::warning);
    // The maximum does not fall back when a milder message follows.
    log.message(logger::notice, "later notice", {});
    EXPECT_EQ(log.max_severity(), logger::warning);
    // Both stay empty: with no output set at all, text is not buffered, which differs from setting
    // a null log stream. Records are kept in the in-memory format, not here.
    EXPECT_EQ(log.get_log(), "");
    EXPECT_EQ(log.count(""), 0u);
}

TEST(logger, plain_lines) {
    struct row {
        logger::severity level;
        std::string code;
        std::string text;
        std::string pattern;
    };
    // An empty code drops its brackets entirely, while an empty text still leaves the space after
    // the time. Debug and Performance are written with a capital, the other levels in lower case.
    const row rows[] = {
        {logger::warning, "SYN001", "bad token", R"(\[warning\] \[SYN001\] \[)" + date_time + R"(\] bad token\n)"},
        {logger::notice, "", "plain", R"(\[notice\] \[)" + date_time + R"(\] plain\n)"},
        {logger::error, "", "", R"(\[error\] \[)" + date_time + R"(\] \n)"},
        {logger::debug, "X", "d", R"(\[Debug\] \[X\] \[)" + date_time + R"(\] d\n)"},
        {logger::performance, "", "parse", R"(\[Performance\] \[)" + date_time + R"(\.\d{3}\] parse\n)"},
    };
    for (const auto& r : rows) {
        std::ostringstream out;
        logger log;
        // Without this the debug and performance rows would be filtered out and leave an empty
        // stream.
        log.verbosity(logger::performance);
        log.set_output(nullptr, &out);
        log.message(r.level, r.code, r.text, {});
        EXPECT_TRUE(std::regex_match(out.str(), std::regex(r.pattern))) << out.str();
    }
}

TEST(logger, message_overloads_build_codes_and_texts) {
    logger log;
    // Records need no stream, so no set_output call is needed before counting.
    log.output_format(logger::in_memory);
    // Numbers are padded to three digits, so 4 becomes `SYS004` and 0 becomes `VAL000`. The
    // overload that takes just an exception has no code, and its record is found under the empty
    // string.
    log.message(logger::warning, "SYS", 4, "four", {});
    log.message(logger::warning, "SYN", 1234, std::runtime_error("long number"), {});
    log.message(logger::warning, "VAL", 0, "zero", {});
    log.message(logger::error, std::runtime_error("uncoded"), {});
    log.message(logger::error, "ABCDEFGH", "eight", {});
    EXPECT_EQ(log.count("SYS004"), 1u);
    EXPECT_EQ(log.count("SYN123"), 1u); // SYN1234 is stored as its first six characters
    EXPECT_EQ(log.count("SYN1234"), 0u);
    EXPECT_EQ(log.count("VAL000"), 1u);
    EXPECT_EQ(log.count("ABCDEF"), 1u);
    EXPECT_EQ(log.count(""), 1u);

    // The six-character limit belongs to stored records. A plain line shows the code in full, here
    // `SYN1234`.
    logger plain;
    plain.set_output(no_stream, no_stream);
    plain.message(logger::warning, "SYN", 1234, std::runtime_error("long number"), {});
    plain.message(logger::error, std::runtime_error("uncoded"), {});
    EXPECT_EQ(texts_of(plain, "SYN1234"), std::vector<std::string>{"long number"});
    EXPECT_NE(plain.get_log().find("] uncoded\n"), std::string::npos);
}

TEST(logger, in_memory_records) {
    logger log;
    log.output_format(logger::in_memory);
    log.verbosity(logger::performance);
    log.message(logger::performance, "SYS", 1, "timed", {});
    log.message(logger::error, "text", {});
    // get_log() returns buffered text and does not render records.
    EXPECT_EQ(log.get_log(), "");
    log.clear();
    EXPECT_EQ(log.count("SYS001"), 0u);
    // Logging the same message again and finding it shows that the zero above came from clear()
    // and not from filtering.
    log.message(logger::performance, "SYS", 1, "timed", {});
    EXPECT_EQ(log.count("SYS001"), 1u);
}

TEST(logger, json_lines) {
    struct row {
        logger::severity level;
        std::string code;
        std::string text;
        std::string pattern;
    };
    // The code key is missing when the code is empty. In the text a slash becomes `\/`, a quote
    // `\"` and a tab `\t`. Unlike in plain lines, the performance time has no milliseconds.
    const row rows[] = {
        {logger::warning, "SYN001", "bad token",
         R"(\{"level":"warning","code":"SYN001","message":"bad token","time":")" + date_time + R"("\}\n)"},
        {logger::error, "", "a/b \"q\"\tc",
         R"(\{"level":"error","message":"a\\/b \\"q\\"\\tc","time":")" + date_time + R"("\}\n)"},
        {logger::performance, "", "p",
         R"(\{"level":"Performance","message":"p","time":")" + date_time + R"("\}\n)"},
    };
    for (const auto& r : rows) {
        std::ostringstream out;
        logger log;
        log.verbosity(logger::performance);
        log.output_format(logger::json);
        log.set_output(nullptr, &out);
        log.message(r.level, r.code, r.text, {});
        EXPECT_TRUE(std::regex_match(out.str(), std::regex(r.pattern))) << out.str();
    }
}

TEST(logger, wide_sinks_get_the_same_characters) {
    for (auto format : {logger::plain, logger::json}) {
        std::ostringstream narrow;
        std::wostringstream wide;
        logger a;
        logger b;
        a.output_format(format);
        b.output_format(format);
        a.set_output(nullptr, &narrow);
        b.set_output(static_cast<std::wostream*>(nullptr), &wide);
        a.message(logger::warning, "SYS", 7, "ascii text", {});
        b.message(logger::warning, "SYS", 7, "ascii text", {});
        const std::string n = narrow.str();
        // The message is pure ASCII, so widening the narrow output one character at a time gives
        // the exact wide text to expect.
        EXPECT_EQ(wide.str(), std::wstring(n.begin(), n.end()));
    }
    // A null wide log stream drops the text instead of buffering it.
    logger log;
    log.set_output(static_cast<std::wostream*>(nullptr), static_cast<std::wostream*>(nullptr));
    log.message(logger::error, "dropped", {});
    EXPECT_EQ(log.get_log(), "");
}

// Wide sinks decode UTF-8; any other byte is the ISO 8859-1 character of its value, in messages,
// status lines and appended text alike.
TEST(logger, wide_sinks_decode_utf8_and_take_other_bytes_as_latin1) {
    const struct {
        const char* name;
        std::string text;
        std::wstring shown;
    } cases[] = {
        {"two-byte character", "caf\xC3\xA9", L"caf\u00E9"},
        {"four-byte character", "\xF0\x9F\x98\x80", L"\U0001F600"},
        {"lone byte", "IFCBEA\xC5(", L"IFCBEA\u00C5("},
        {"overlong slash", "\xC0\xAF", L"\u00C0\u00AF"},
        {"surrogate", "\xED\xA0\x80", L"\u00ED\u00A0\u0080"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", L"\u00F4\u0090\u0080\u0080"},
        {"cut before ASCII", "\xE2\x82z", L"\u00E2\u0082z"},
        {"cut at the end", "a\xE2\x82", L"a\u00E2\u0082"},
        {"lone continuation byte", "\x80", L"\u0080"},
    };
    // Take `\xE2\x82z`: E2 announces three bytes, but z cannot be the third. The sequence is not
    // valid UTF-8, so E2 and 82 each become a character of their own and z is kept.
    for (const auto& c : cases) {
        std::wostringstream status;
        std::wostringstream wide;
        logger log;
        log.set_output(&status, &wide);
        log.message(logger::error, c.text, {});
        // No line end is requested, so the status stream can be compared with the expected text as
        // a whole.
        log.status(c.text, false);
        // The worker buffers raw narrow bytes. They are decoded when append hands them to the wide
        // stream, which makes this a separate path from the direct message above.
        logger worker;
        worker.set_output(no_stream, no_stream);
        worker.message(logger::error, c.text, {});
        log.append(worker);
        std::wistringstream lines(wide.str());
        int read = 0;
        for (std::wstring line; std::getline(lines, line); ++read) {
            // The start of the line holds the level and the time, so just the tail, as long as the
            // expected text, is compared.
            EXPECT_EQ(line.substr(line.size() - c.shown.size()), c.shown) << c.name;
        }
        // The message and the one appended.
        EXPECT_EQ(read, 2) << c.name;
        EXPECT_EQ(status.str(), c.shown) << c.name;
    }
}

TEST(logger, null_log_stream_buffers_text) {
    logger log;
    log.set_output(no_stream, no_stream);
    log.message(logger::error, "kept", {});
    EXPECT_TRUE(std::regex_match(log.get_log(), std::regex(R"(\[error\] \[)" + date_time + R"(\] kept\n)")));
    // Clearing empties the buffer without ending buffering: the next message is kept again.
    log.clear();
    EXPECT_EQ(log.get_log(), "");
    log.message(logger::error, "again", {});
    EXPECT_NE(log.get_log().find("again"), std::string::npos);
}

TEST(logger, filtered_performance_messages_leave_no_timer) {
    logger log;
    log.set_output(no_stream, no_stream);
    log.message(logger::performance, "parse", {});
    log.message(logger::performance, "done parse", {});
    // Raised only after both messages, so that stats lines could be written now. The log staying
    // empty therefore means that no timer was recorded, not that its line was filtered.
    log.verbosity(logger::performance);
    log.print_performance_stats();
    EXPECT_EQ(log.get_log(), "");
}

TEST(logger, performance_timers_and_stats) {
    // Timer names: "done x" stops x, a bare "done " times the empty name, and "done" starts a timer.
    logger log;
    log.set_output(no_stream, no_stream);
    log.verbosity(logger::performance);
    // No timer `a` was started, so stopping it measures from time 0. That is this very message,
    // which makes the total exactly zero.
    log.message(logger::performance, "done a", {}); // first performance message: time 0
    wait_for_clock_tick();
    log.message(logger::performance, "parse", {});
    wait_for_clock_tick();
    log.message(logger::performance, "done parse", {});
    // Starts a timer that is called `done`. It is not stopped, so it gets no line in the stats.
    log.message(logger::performance, "done", {});
    wait_for_clock_tick();
    // The empty name was not started either, so its total runs from time 0 to here. It spans all
    // three clock ticks and is larger than the time of `parse`, which lies inside that span.
    log.message(logger::performance, "done ", {});

    logger worker; // its first message is its own time 0, so b totals exactly 0
    worker.verbosity(logger::performance);
    worker.message(logger::performance, "done b", {});
    log.append(worker);
    // The worker gets its buffer after the append, so that anything left in its totals would show
    // up in the log.
    worker.set_output(no_stream, no_stream);
    worker.print_performance_stats();
    EXPECT_EQ(worker.get_log(), "") << "append moves the timer totals";

    log.print_performance_stats();
    const auto lines = texts_of(log, "SYS004");
    // Four timers were stopped: the empty name, `parse`, `b` and `a`. Names are padded to the
    // longest one, `parse`, so the empty name prints as five spaces.
    ASSERT_EQ(lines.size(), 4u);
    // Largest total first: the empty name was stopped last, long after time 0, parse ran briefly;
    // a and b tie at zero and come in descending name order.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(     : \d+\.\d{6})"))) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(parse: \d+\.\d{6})"))) << lines[1];
    EXPECT_EQ(lines[2], "b    : 0.000000");
    EXPECT_EQ(lines[3], "a    : 0.000000");
}

TEST(logger, stats_lines_are_performance_messages) {
    logger log;
    log.set_output(no_stream, no_stream);
    log.verbosity(logger::performance);
    log.message(logger::performance, "done x", {});
    // Drops the line that `done x` wrote but leaves the timer total in place, as the last check
    // shows.
    log.clear();
    // Debug is a lower verbosity than performance, so the stats line is filtered. The filtered
    // print does not use up the total either, since the second print still finds it.
    log.verbosity(logger::debug);
    log.print_performance_stats();
    EXPECT_EQ(log.get_log(), "");
    log.verbosity(logger::performance);
    log.print_performance_stats();
    EXPECT_EQ(texts_of(log, "SYS004").size(), 1u);
}

TEST(logger, status_and_progress_bar) {
    std::ostringstream status;
    logger log;
    // With no output set, status and progress calls do nothing; neither text turns up in the
    // stream set next.
    log.status("nowhere", true);
    log.progress_bar(3);
    log.set_output(&status, nullptr);
    log.status("loading", true);
    log.status(" more", false);
    // The number is the count of `#` in a bar 50 wide: 20 gives 20 marks and 30 spaces. Each bar
    // starts with a carriage return and has no line end, so on a terminal it overwrites the one
    // before.
    log.progress_bar(20);
    log.progress_bar(0);
    log.progress_bar(50);
    EXPECT_EQ(status.str(), "loading\n more\r[" + std::string(20, '#') + std::string(30, ' ') + "]\r[" +
                                std::string(50, ' ') + "]\r[" + std::string(50, '#') + "]");
    // These lie just outside the accepted range of 0 to 50. The check comes before any output, so
    // the stream stays empty when the call throws.
    for (int n : {-1, 51}) {
        std::ostringstream out;
        log.set_output(&out, nullptr);
        EXPECT_THROW(log.progress_bar(n), std::invalid_argument);
        EXPECT_EQ(out.str(), "");
    }
    std::wostringstream wide;
    log.set_output(&wide, nullptr);
    log.status("wide", true);
    log.progress_bar(1);
    EXPECT_EQ(wide.str(), L"wide\n\r[#" + std::wstring(49, L' ') + L"]");
}

TEST(logger, append_moves_text_or_records) {
    const auto buffering_worker = [](logger& worker) {
        worker.set_output(no_stream, no_stream);
        worker.message(logger::error, "SYS", 9, "from worker", {});
    };
    {
        std::ostringstream out;
        logger main;
        main.set_output(nullptr, &out);
        logger worker;
        buffering_worker(worker);
        // Taken before the append, because the append empties the worker's buffer.
        const std::string text = worker.get_log();
        main.append(worker);
        // The text moves over unchanged, with the worker's own times, and is not formatted again.
        EXPECT_EQ(out.str(), text);
        EXPECT_EQ(worker.get_log(), "");
        // The target takes over the worker's higher severity, and the worker keeps its own
        // although its text is gone.
        EXPECT_EQ(main.max_severity(), logger::error);
        EXPECT_EQ(worker.max_severity(), logger::error);
    }
    {
        std::wostringstream out;
        logger main;
        main.set_output(static_cast<std::wostream*>(nullptr), &out);
        logger worker;
        buffering_worker(worker);
        const std::string text = worker.get_log();
        main.append(worker);
        EXPECT_EQ(out.str(), std::wstring(text.begin(), text.end()));
    }
    {
        // Here append buffers even though no output was ever set, where a direct message would be
        // dropped. The plain worker line also stays plain although the target writes JSON.
        logger main; // no stream: the text lands in the main logger's own buffer
        main.output_format(logger::json);
        logger worker;
        buffering_worker(worker);
        const std::string text = worker.get_log();
        main.append(worker);
        EXPECT_EQ(main.get_log(), text);
    }
    {
        logger main;
        main.output_format(logger::in_memory);
        main.message(logger::warning, "SYS", 1, "first", {});
        logger worker;
        worker.output_format(logger::in_memory);
        worker.message(logger::warning, "SYS", 1, "second", {});
        worker.message(logger::warning, "SYS", 1, "third", {});
        main.append(worker);
        // One own record plus the worker's two. They are moved, so the worker counts none
        // afterwards.
        EXPECT_EQ(main.count("SYS001"), 3u);
        EXPECT_EQ(worker.count("SYS001"), 0u);
        logger plain_worker; // buffered text is dropped by an in-memory target
        buffering_worker(plain_worker);
        main.append(plain_worker);
        EXPECT_EQ(plain_worker.get_log(), "");
        EXPECT_EQ(main.count("SYS009"), 0u);
        // Appending a logger to itself must neither lose nor double its records.
        main.append(main);
        EXPECT_EQ(main.count("SYS001"), 3u);
    }
}

TEST(logger, lines_of_several_threads_never_interleave) {
    std::ostringstream out;
    logger log;
    log.set_output(nullptr, &out);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop changes it while the threads run; the logger is
        // shared by reference on purpose.
        threads.emplace_back([&log, t] {
            for (int i = 0; i < 200; ++i) {
                // The thread number goes into both the code and the text, so a line pieced
                // together from two threads would show two different digits or fail to match at
                // all.
                log.message(logger::warning, "SYS", static_cast<unsigned short>(t),
                            "thread " + std::to_string(t) + " line " + std::to_string(i), {});
            }
        });
    }
    for (auto& thread : threads) {
        // All writers must be finished before the stream is read directly, since that read does
        // not pass through the logger.
        thread.join();
    }
    std::istringstream lines(out.str());
    const std::regex line(R"(\[warning\] \[SYS00(\d)\] \[)" + date_time + R"(\] thread (\d) line \d+)");
    std::string text;
    int count = 0;
    while (std::getline(lines, text)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(text, m, line)) << text;
        EXPECT_EQ(m[1], m[2]);
        ++count;
    }
    EXPECT_EQ(count, 8 * 200);
}

// Both loggers are source and target at the same time. If each append held one lock while waiting
// for the other, the two threads could block each other for good and the joins would not return.
TEST(logger, crosswise_appends_do_not_deadlock) {
    logger a;
    logger b;
    a.output_format(logger::in_memory);
    b.output_format(logger::in_memory);
    const auto run = [](logger& from, logger& into) {
        for (int i = 0; i < 500; ++i) {
            from.message(logger::warning, "SYS", 1, "x", {});
            into.append(from);
        }
    };
    // std::thread copies its arguments, so the loggers have to be wrapped to reach the lambda's
    // reference parameters.
    std::thread t1(run, std::ref(a), std::ref(b));
    std::thread t2(run, std::ref(b), std::ref(a));
    t1.join();
    t2.join();
    // Records can travel back and forth, so the split between the two depends on timing. The sum
    // does not: 2 threads times 500 messages gives 1000, with none lost or doubled.
    EXPECT_EQ(a.count("SYS001") + b.count("SYS001"), 1000u);
}

TEST(logger, plain_line_shows_product_global_id_and_instance) {
    auto wall = make_wall(1, guid);
    auto other = make_wall(2, "0000000000000000000000");
    logger log;
    log.set_output(no_stream, no_stream);
    log.current_product(express::base(wall));
    log.message(logger::error, "GEO", 5, "no body", express::base(other));
    // The current product shows up as its GlobalId in braces before the text. The instance passed
    // with the message is written out on a line of its own below.
    EXPECT_TRUE(std::regex_match(log.get_log(),
                                 std::regex(R"(\[error\] \[GEO005\] \[)" + date_time +
                                            R"(\] \{2O2Fr\$t4X7Zf8NOew3FLOH\} no body\n#2=IfcWall\('0{22}',\$,7\)\n)")))
        << log.get_log();
}

TEST(logger, unreadable_product_global_id_is_left_out) {
    const auto& schema = product_schema::get();
    auto null_id = make_wall(1, guid);
    // Overwrites the id that make_wall has just set. The cases that follow hold a non-string
    // value, a record type other than wall, a row with no slots and a record that has expired.
    null_id->row()->set(0, kestrum::blank{});
    auto int_id = make_wall(2, guid);
    int_id->row()->set(0, 5LL);
    auto no_attribute = make_record(schema.bag, 3, 1);
    auto short_row = make_record(schema.wall, 4, 0);
    auto typed_value = make_record(schema.label, 0, 1);
    // The temporary shared_ptr was the sole owner, so the weak pointer is already expired after
    // this statement.
    std::weak_ptr<kestrum::instance_data> gone = make_wall(5, guid);
    const express::base products[] = {express::base(null_id),      express::base(int_id),
                                      express::base(no_attribute), express::base(short_row),
                                      express::base(typed_value),  express::base(gone)};
    for (const auto& product : products) {
        logger log;
        log.set_output(no_stream, no_stream);
        log.current_product(product);
        EXPECT_NO_THROW(log.message(logger::warning, "still logged", {}));
        EXPECT_TRUE(std::regex_match(log.get_log(), std::regex(R"(\[warning\] \[)" + date_time + R"(\] still logged\n)")))
            << log.get_log();
    }
}

// Whatever the format, a product that cannot be written is left out and the message still goes out.
TEST(logger, unwritable_product_is_left_out_in_every_format) {
    auto product = make_record(product_schema::get().bag, 1, 1);
    product->row()->set(0, std::vector<express::base>{express::base(make_wall(2, guid))}); // expires at once
    for (auto format : {logger::plain, logger::json, logger::in_memory}) {
        logger log;
        log.output_format(format);
        log.set_output(no_stream, no_stream);
        log.current_product(express::base(product));
        EXPECT_NO_THROW(log.message(logger::warning, "still logged", {})) << format;
        // In-memory output leaves get_log() empty, so that format is judged by its record count
        // and the two text formats by their lines below.
        EXPECT_EQ(log.count(""), format == logger::in_memory ? 1u : 0u);
        if (format == logger::json) {
            EXPECT_TRUE(std::regex_match(log.get_log(), std::regex(R"(\{"level":"warning","message":"still logged",)"
                                                                   R"("time":"[^"]+"\}\n)")))
                << log.get_log();
        } else if (format == logger::plain) {
            EXPECT_TRUE(std::regex_match(log.get_log(),
                                         std::regex(R"(\[warning\] \[)" + date_time + R"(\] still logged\n)")))
                << log.get_log();
        }
    }
}

TEST(logger, long_instance_lines_are_cut) {
    struct row {
        std::size_t length;
        std::size_t written;
        bool cut;
    };
    // The limit is 259 characters, which is 256 plus the three dots. A text of 257 is kept whole,
    // since cutting it would make it longer; from 260 on, the first 256 characters and `...` are
    // written.
    const row rows[] = {{256, 256, false}, {257, 257, false}, {259, 259, false}, {260, 259, true}, {1000, 259, true}};
    for (const auto& r : rows) {
        auto instance = make_text_of_length(r.length);
        std::ostringstream full;
        express::base(instance).to_string(full, false);
        // Confirms the helper's arithmetic first, so that a wrong input length is not mistaken for
        // wrong cutting.
        ASSERT_EQ(full.str().size(), r.length);

        logger log;
        log.set_output(no_stream, no_stream);
        log.message(logger::notice, "text", express::base(instance));
        const std::string text = log.get_log();
        // The first line is the message itself; what follows is the instance text with its line
        // end.
        const std::string line = text.substr(text.find('\n') + 1);
        const std::string expected = r.cut ? full.str().substr(0, 256) + "..." : full.str();
        EXPECT_EQ(line, expected + "\n") << r.length;
        EXPECT_EQ(expected.size(), r.written);
    }
}

TEST(logger, json_line_with_product_and_instance) {
    auto wall = make_wall(1, guid);
    auto other = make_wall(2, "0000000000000000000000");
    std::ostringstream out;
    logger log;
    log.output_format(logger::json);
    log.set_output(nullptr, &out);
    log.current_product(express::base(wall));
    log.message(logger::warning, "VAL", 3, "odd", express::base(other));
    // The product is written whole, not as its GlobalId, and neither text is cut.
    EXPECT_TRUE(std::regex_match(
        out.str(), std::regex(R"re(\{"level":"warning","code":"VAL003","product":"#1=IfcWall\('2O2Fr\$t4X7Zf8NOew3FLOH',\$,7\)",)re"
                              R"re("message":"odd","instance":"#2=IfcWall\('0{22}',\$,7\)","time":")re" +
                              date_time + R"("\}\n)")))
        << out.str();

    // A product that no longer exists loses its key without error.
    std::ostringstream later;
    log.set_output(nullptr, &later);
    // Drops the sole owner while the logger still has the wall as its current product, so the
    // logger must hold it without keeping it alive.
    wall.reset();
    log.message(logger::warning, "odd", {});
    EXPECT_TRUE(std::regex_match(later.str(), std::regex(R"(\{"level":"warning","message":"odd","time":")" + date_time +
                                                         R"("\}\n)")))
        << later.str();
}

TEST(logger, log_message_records) {
    auto wall = make_wall(1, guid);
    auto instance = make_text_of_length(300);
    const kestrum::log_message record(logger::error, "ABCDEFGH", "2024-01-02 03:04:05", "text", express::base(instance),
                                      express::base(wall));
    // The code is stored in a fixed array that takes six characters, so `ABCDEFGH` loses its last
    // two.
    EXPECT_STREQ(record.code, "ABCDEF");
    EXPECT_EQ(record.severity, logger::error);
    EXPECT_EQ(record.time, "2024-01-02 03:04:05");
    EXPECT_EQ(record.message, "text");
    EXPECT_EQ(record.instance.size(), 300u); // records keep the whole text
    EXPECT_EQ(record.product, "#1=IfcWall('2O2Fr$t4X7Zf8NOew3FLOH',$,7)");

    std::weak_ptr<kestrum::instance_data> gone = make_wall(2, guid);
    // An expired reference and a default-made one are both accepted and give empty texts instead
    // of an error.
    const kestrum::log_message empty(logger::notice, "", "t", "m", express::base(gone), express::base());
    EXPECT_STREQ(empty.code, "");
    EXPECT_EQ(empty.instance, "");
    EXPECT_EQ(empty.product, "");

    logger log;
    log.output_format(logger::in_memory);
    log.current_product(express::base(wall));
    log.message(logger::warning, "SYS", 2, "stored", express::base(instance));
    EXPECT_EQ(log.count("SYS002"), 1u);
}

TEST(logger, set_product_announces_begin_and_finish) {
    auto first = make_wall(1, guid);
    auto second = make_wall(2, "0000000000000000000000");
    logger log;
    log.set_output(no_stream, no_stream);
    // The debug announcement is filtered, but the product is still stored, as the id check below
    // shows.
    log.set_product(express::base(first)); // default verbosity: no announcement
    EXPECT_EQ(log.get_log(), "");
    EXPECT_EQ(log.current_product().id(), 1u);

    log.verbosity(logger::performance);
    // Makes the reset to no product print the timer totals and then clear them.
    log.print_performance_stats_on_reset = true;
    log.set_product(express::base(second));
    // No `step` timer was started, and this is the first performance message, so it supplies a
    // total for the reset to print.
    log.message(logger::performance, "done step", {});
    // The finish line and the stats line both still carry the second product's GlobalId, so the
    // product must be dropped after they are written.
    log.set_product(std::nullopt);
    EXPECT_TRUE(log.current_product().expired());

    const std::string debug = R"(\[Debug\] \[SYS003\] \[)" + date_time + R"(\] )";
    const std::string performance = R"(\[Performance\] )";
    const std::string timed = R"(\[)" + date_time + R"(\.\d{3}\] )";
    const std::string second_line = R"(#2=IfcWall\('0{22}',\$,7\)\n)";
    const std::string expected =
        // The announcement of the second product still carries the first product's GlobalId.
        debug + R"(\{2O2Fr\$t4X7Zf8NOew3FLOH\} Begin processing\n)" + second_line +  //
        performance + timed + R"(\{0{22}\} done step\n)" +                         //
        debug + R"(\{0{22}\} Finished processing\n)" + second_line +                 //
        performance + R"(\[SYS004\] )" + timed + R"(\{0{22}\} step: \d+\.\d{6}\n)";
    // The whole log has to match, so an extra line, such as a finish line for the first product,
    // would fail the test too.
    EXPECT_TRUE(std::regex_match(log.get_log(), std::regex(expected))) << log.get_log();

    // The totals were cleared after printing.
    log.clear();
    log.print_performance_stats();
    EXPECT_EQ(log.get_log(), "");
}

// An instance is treated more strictly than the current product: if its text cannot be written,
// the error reaches the caller in all three formats.
TEST(logger, failing_instance_text_propagates_and_writes_nothing) {
    auto holder = make_record(product_schema::get().bag, 1, 1);
    holder->row()->set(0, std::vector<express::base>{express::base(make_wall(2, guid))}); // expires at once
    for (auto format : {logger::plain, logger::json, logger::in_memory}) {
        logger log;
        log.output_format(format);
        log.set_output(no_stream, no_stream);
        EXPECT_THROW(log.message(logger::error, "bad", express::base(holder)), std::runtime_error);
        // The severity is raised before the instance text is built, so it stays raised after the
        // throw although no line or record was kept.
        EXPECT_EQ(log.max_severity(), logger::error);
        EXPECT_EQ(log.get_log(), "");
        EXPECT_EQ(log.count(""), 0u);
        log.message(logger::error, "next", {}); // the lock was released
    }
}
