/*
 * Feeds header text to the header parser and checks the outcome, the chosen schema, the log and
 * the place where reading stopped. A shared helper sets up a fresh log, storage, lexer and header
 * around a reader and gathers what the parse left in one record, which the tests compare with
 * expected values or with the record of another parse. Some tests send the same text through
 * several kinds of reader, or push it in pieces. The schema lookup depends on plug-in search
 * paths, so the fixture sets them before a test and clears them after it.
 */
#include "text/header_parser.h"

#include "kestrum/exception.h"
#include "kestrum/file.h"
#include "kestrum/instance_data.h"
#include "kestrum/logger.h"
#include "kestrum/plugin.h"
#include "kestrum/schema.h"
#include "kestrum/spf_header.h"
#include "kestrum/spf_lexer.h"
#include "kestrum/storage.h"
#include "parse/reader_kinds.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kestrum::impl::header_outcome;

const fs::path samples_dir = fs::path(KESTRUM_SHARED_DIR) / "samples" / "ifc4x3";
// Holds kestrum_parse_schema_nested/kestrum_probe.so, which a schema name with a "/" would reach.
const fs::path nested_probe_dir = fs::path(KESTRUM_TEST_PLUGIN_DIR) / "schemas" / "nested";

// The pieces of a valid header, joined in different orders and subsets below to build damaged
// ones. Offsets computed in the tests follow from their lengths, so they stay right when a piece
// is edited, except for the literal 13 in one expected message.
const std::string opening = "ISO-10303-21;HEADER;";
const std::string description = "FILE_DESCRIPTION(('ViewDefinition [ReferenceView]'),'2;1');";
const std::string name = "FILE_NAME('a.ifc','2024-05-01T13:45:09',('x'),('y'),'p','s','z');";
const std::string complete = opening + description + name + "FILE_SCHEMA(('IFC4X3_TEST'));ENDSEC;";

std::string header_parser_read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string header_parser_written(const kestrum::spf_header& header) {
    std::ostringstream os;
    header.write(os);
    return os.str();
}

// One header parse and everything it left behind.
struct parsed {
    // The end is relative to where the text starts in the reader. Log lines are counted at any
    // severity, errors hold only those of severity error, so a stray warning shows up as a
    // difference between the two.
    header_outcome outcome = header_outcome::not_started;
    const kestrum::schema_definition* schema = nullptr;
    std::uint64_t end = 0;
    std::vector<std::string> errors;
    std::size_t log_lines = 0;
    std::string header;
    std::vector<std::string> description;
};

// The messages of the logged lines of severity error, their offsets taken relative to `base`.
void read_log(const std::string& log, std::uint64_t base, parsed& result) {
    static const std::regex error_line(R"(^\[error\] \[[^\]]*\] (.*)$)");
    static const std::regex offset(R"(at offset (\d+))");
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        ++result.log_lines;
        std::smatch match;
        if (!std::regex_match(line, match, error_line)) {
            continue;
        }
        std::string message = match[1];
        if (std::regex_search(message, match, offset)) {
            message = match.prefix().str() + "at offset " + std::to_string(std::stoull(match[1]) - base) +
                      match.suffix().str();
        }
        result.errors.push_back(message);
    }
}

// Builds everything but the reader anew, so repeated calls on one reader share only its source and
// cursor. That is what lets the test with pushed pages try again after each page. The log writes
// into a local stream that is read once the parse is over; if the parse throws, the exception
// passes through and no record is made.
template <typename R>
parsed parse_from(R& reader, std::uint64_t base = 0, kestrum::file* owner = nullptr, bool more_input_may_follow = false) {
    kestrum::logger log;
    std::ostringstream out;
    log.set_output(nullptr, &out);
    kestrum::impl::in_memory_file_storage storage(nullptr, log);
    kestrum::spf_lexer<R> lexer(&reader, log);
    kestrum::spf_header header(owner, &log);
    parsed result;
    result.outcome = kestrum::impl::parse_header(lexer, storage, header, log, result.schema, more_input_may_follow);
    result.end = reader.offset() - base;
    result.header = header_parser_written(header);
    read_log(out.str(), base, result);
    return result;
}

parsed parse(const std::string& text) {
    kestrum::file_reader<kestrum::full_buffer_impl> reader(kestrum::caller_fed_tag{});
    reader.source()->push_next_page(text);
    return parse_from(reader);
}

// What a parse gives, in a form every reader kind must reproduce.
std::string transcript(const parsed& result) {
    // Leaves out the number of log lines, which tests check on their own. A missing schema is
    // written as "-".
    std::string text = std::to_string(static_cast<int>(result.outcome)) + "|" +
                       (result.schema ? result.schema->name() : "-") + "|" + std::to_string(result.end) + "|" +
                       result.header;
    for (const auto& error : result.errors) {
        text += "|" + error;
    }
    return text;
}

std::string through_every_kind(const std::string& text) {
    return kestrum::test::same_through_every_kind(
        text, [](auto& reader, std::uint64_t base) { return transcript(parse_from(reader, base)); });
}

struct header_parser : ::testing::Test {
    void SetUp() override {
        // The nested folder is searched as well, so that a schema name containing a path separator
        // would find a library there if such names were let through.
        kestrum::plugin::set_search_paths({KESTRUM_LIBRARY_DIR, nested_probe_dir.string()});
    }
    void TearDown() override { kestrum::plugin::clear_search_paths(); }
};

TEST_F(header_parser, real_headers_choose_their_schema_plug_in) {
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(samples_dir)) {
        const std::string text = header_parser_read_file(entry.path());
        kestrum::file_reader<kestrum::full_buffer_impl> reader(kestrum::caller_fed_tag{});
        reader.source()->push_next_page(text);
        kestrum::logger log;
        std::ostringstream out;
        log.set_output(nullptr, &out);
        kestrum::impl::in_memory_file_storage storage(nullptr, log);
        kestrum::spf_lexer<kestrum::file_reader<kestrum::full_buffer_impl>> lexer(&reader, log);
        kestrum::spf_header header(nullptr, &log);
        const kestrum::schema_definition* schema = nullptr;
        const auto file = entry.path().filename().string();

        EXPECT_EQ(kestrum::impl::parse_header(lexer, storage, header, log, schema, false),
                  header_outcome::schema_chosen)
            << file;
        ASSERT_NE(schema, nullptr) << file;
        EXPECT_EQ(schema->name(), "IFC4X3_ADD2");
        EXPECT_EQ(out.str(), "") << file;
        EXPECT_EQ(header.file_name().name(), file);
        EXPECT_EQ(header.file_description().implementation_level(), "2;1") << file;
        EXPECT_EQ(header.file_schema().schema_identifiers(), std::vector<std::string>{"IFC4X3_ADD2"}) << file;
        // The parse stops right behind the semicolon of FILE_SCHEMA and leaves ENDSEC unread. The
        // inner search finds the keyword, the outer one the first semicolon after it.
        EXPECT_EQ(reader.offset(), text.find(';', text.find("FILE_SCHEMA")) + 1) << file;
        ++files;
    }
    // Guards against a loop that passes because the folder holds few samples or none.
    EXPECT_GT(files, 20u);
}

TEST_F(header_parser, every_reader_kind_reads_the_same_header) {
    for (const char* sample : {"construction-scheduling-task.ifc", "geographic-referencing-gk.ifc",
                               "linear-placement-of-signal.ifc", "beam-revolved-solid.ifc"}) {
        const std::string text = header_parser_read_file(samples_dir / sample);
        // Cuts the sample behind the first "ENDSEC;", 7 characters long, which closes the header.
        const std::string header_text = text.substr(0, text.find("ENDSEC;") + 7);
        const std::string seen = through_every_kind(header_text);
        EXPECT_NE(seen.find("|IFC4X3_ADD2|"), std::string::npos) << sample << ": " << seen;
    }
    // Errors, and offsets in their messages, do not depend on the reader kind either.
    through_every_kind(opening + description + "FILE_NAME('a',");
    through_every_kind(opening + "FILE_DESCRIPTION;");
    through_every_kind(opening + "#1x;");
}

TEST_F(header_parser, comments_and_line_breaks_between_tokens_change_nothing) {
    const parsed compact = parse(complete);
    const parsed spaced =
        parse("/* c */ISO-10303-21 /**/;\r\n HEADER\t;/* x */\nFILE_DESCRIPTION /* c */ ( ( 'ViewDefinition "
              "[ReferenceView]' ) , '2;1' ) ;\r\nFILE_NAME\n(\n'a.ifc' ,\n'2024-05-01T13:45:09',('x'),('y'),'p','s','z')"
              "/* c */;\nFILE_SCHEMA\n((\n'IFC4X3_TEST'\n)\n)\n/**/;\nENDSEC;");
    EXPECT_EQ(compact.outcome, header_outcome::schema_chosen);
    EXPECT_EQ(compact.schema, kestrum::schema_by_name("IFC4X3_TEST"));
    // ENDSEC is left unread, so the end lies its 7 characters before the end of the text. The
    // spaced variant is longer, which is why its end is not compared.
    EXPECT_EQ(compact.end, complete.size() - std::string("ENDSEC;").size());
    EXPECT_EQ(spaced.outcome, compact.outcome);
    EXPECT_EQ(spaced.schema, compact.schema);
    EXPECT_EQ(spaced.header, compact.header);
    EXPECT_TRUE(spaced.errors.empty());
}

TEST_F(header_parser, malformed_headers_are_logged_once_and_choose_no_schema) {
    // This remainder is valid and names a known schema, so a case that ends without one does so
    // because of the damage in front of it, not for lack of a name.
    const std::string rest = description + name + "FILE_SCHEMA(('IFC4X3_TEST'));";
    // Each damaged text is paired with the one message it must give. Where a comment stands
    // between a word and what follows, the word ends there, so the parser moves on to the missing
    // semicolon or parenthesis. In the last case "ISO-10303-21;" takes up offsets 0 to 12, so the
    // bad instance name is reported at 13.
    std::vector<std::pair<std::string, std::string>> cases = {
        {"iso-10303-21;HEADER;" + rest, "Expected ISO-10303-21"},
        {"ISO-10303-21 HEADER;" + rest, "Expected ISO-10303-21"},
        {"ISO-10303-21/**/HEADER;" + rest, "Expected ;"},
        {"ISO-10303-21;#1;", "Expected HEADER"},
        {"ISO-10303-21/**/#1;", "Expected ;"},
        {"ISO-10303-21;'HEADER';", "Expected HEADER"},
        {"ISO-10303-21;(", "Expected HEADER"},
        {"ISO-10303-21;.HEADER.;", "Expected HEADER"},
        {"ISO-10303-21;12;", "Expected HEADER"},
        {"ISO-10303-21/**/12", "Expected ;"},
        {"ISO-10303-21/**/$", "Expected ;"},
        {"(", "Expected ISO-10303-21"},
        {opening + "FILE_DESCRIPTION;", "Expected ("},
        {opening + "FILE_DESCRIPTION/**/X(", "Expected ;"},
        {opening + "FILE_DESCRIPTION/**/#1", "Expected ("},
        {opening + "FILE_DESCRIPTION/**/\"0F\"", "Expected ("},
        {opening + "FILE_DESCRIPTION/**/'x'", "Expected ("},
        {opening + name + rest, "Expected FILE_DESCRIPTION"},
        {opening + description + "FILE_SCHEMA(('IFC4X3_TEST'));", "Expected FILE_NAME"},
        {opening + description + name + "ENDSEC;", "Expected FILE_SCHEMA"},
        {opening + description + name + "FILE_SCHEMA(('IFC4X3_TEST'))ENDSEC;", "Expected ;"},
        {"ISO-10303-21;#1x;", "token 1x at offset 13 invalid instance name"},
    };
    // Cut off after a keyword, between statements, or inside the start of a comment, the text
    // gives the same message, with its own length as the offset.
    for (const std::string& truncated : {opening, opening + description + "FILE_NAME", opening + "/"}) {
        cases.emplace_back(truncated, "Unexpected end of file in the header section at offset " +
                                          std::to_string(truncated.size()));
    }
    for (const auto& [text, message] : cases) {
        const parsed result = parse(text);
        EXPECT_EQ(result.outcome, header_outcome::no_schema) << text;
        EXPECT_EQ(result.schema, nullptr) << text;
        EXPECT_EQ(result.errors, std::vector<std::string>{message}) << text;
        // One line in total means the parse stops at the first error instead of adding further
        // messages caused by it.
        EXPECT_EQ(result.log_lines, 1u) << text;
    }
}

TEST_F(header_parser, entities_read_before_an_error_stay) {
    kestrum::file_reader<kestrum::full_buffer_impl> reader(kestrum::caller_fed_tag{});
    // The semicolon after FILE_NAME is missing, so the parse fails after that record was read.
    // Both records read so far must still be in the header, while FILE_SCHEMA is written as unset.
    reader.source()->push_next_page(opening + description + "FILE_NAME('a.ifc','t',('x'),('y'),'p','s','z')");
    kestrum::logger log;
    std::ostringstream out;
    log.set_output(nullptr, &out);
    kestrum::impl::in_memory_file_storage storage(nullptr, log);
    kestrum::spf_lexer<kestrum::file_reader<kestrum::full_buffer_impl>> lexer(&reader, log);
    kestrum::spf_header header(nullptr, &log);
    const kestrum::schema_definition* schema = nullptr;
    EXPECT_EQ(kestrum::impl::parse_header(lexer, storage, header, log, schema, false), header_outcome::no_schema);
    EXPECT_EQ(header.file_description().description(), std::vector<std::string>{"ViewDefinition [ReferenceView]"});
    EXPECT_EQ(header.file_name().author(), std::vector<std::string>{"x"});
    EXPECT_NE(header_parser_written(header).find("\nFILE_SCHEMA($);\n"), std::string::npos);
}

TEST_F(header_parser, schema_not_named_exactly_once_or_unknown_is_no_schema_without_a_message) {
    const std::string before = opening + description + name;
    // Two names, an unknown name, two names with a path separator, and a known name followed by an
    // encoded zero character. The last would pass for the known one if the name were cut at the
    // zero. In the fourth, the text holds a doubled backslash, which stands for one.
    for (const std::string identifiers : {"('IFC4X3_TEST','IFC4X3_ADD2')", "('NOPE')", "('NESTED/KESTRUM_PROBE')",
                                          "('..\\\\NESTED')", "('IFC4X3_TEST\\X2\\0000\\X0\\')"}) {
        const std::string text = before + "FILE_SCHEMA(" + identifiers + ");";
        const parsed result = parse(text + "ENDSEC;");
        EXPECT_EQ(result.outcome, header_outcome::no_schema) << identifiers;
        EXPECT_EQ(result.schema, nullptr) << identifiers;
        EXPECT_EQ(result.log_lines, 0u) << identifiers;
        // The statement was well formed and is consumed to its semicolon, although it chose no
        // schema.
        EXPECT_EQ(result.end, text.size()) << identifiers;
    }
    const parsed empty = parse(before + "FILE_SCHEMA(());");
    EXPECT_EQ(empty.outcome, header_outcome::no_schema);
    EXPECT_TRUE(empty.errors.empty());
}

TEST_F(header_parser, unset_schema_identifiers_leave_the_parse_as_the_read_views_error) {
    // A "$" is valid syntax, so the parse itself has nothing to report. Reading the unset list
    // throws, and the parse lets that exception through instead of turning it into an outcome.
    EXPECT_THROW(parse(opening + description + name + "FILE_SCHEMA($);"), kestrum::exception);
}

TEST_F(header_parser, nothing_happens_without_data) {
    kestrum::file_reader<kestrum::full_buffer_impl> empty(kestrum::caller_fed_tag{});
    const parsed none = parse_from(empty);
    EXPECT_EQ(none.outcome, header_outcome::not_started);
    EXPECT_EQ(none.log_lines, 0u);

    kestrum::file_reader<kestrum::full_buffer_impl> consumed(kestrum::caller_fed_tag{});
    consumed.source()->push_next_page(complete);
    // A reader at its end counts as having no data, even though its source still holds a complete
    // header.
    consumed.seek(complete.size());
    EXPECT_EQ(parse_from(consumed).outcome, header_outcome::not_started);
}

// A header that arrives in pieces is read once its last piece is there, from its start, with no
// message before; the page edge may fall anywhere, even inside a token or a string literal.
TEST_F(header_parser, pushed_header_is_read_once_complete) {
    const std::string text = "/* c */" + complete + "#1=IFCWALL();";
    const parsed whole = parse(text);
    // The offset just behind the semicolon of FILE_SCHEMA, the point from which the header can be
    // read; here that is 180, including the 7 characters of the leading comment.
    const std::size_t complete_after = text.find("));ENDSEC") + 3;
    for (std::size_t page : {1, 3, 512}) {
        kestrum::file_reader<kestrum::full_buffer_impl> reader(kestrum::caller_fed_tag{});
        parsed result;
        std::size_t attempts = 0;
        for (std::size_t i = 0; i < text.size() && result.outcome == header_outcome::not_started; i += page) {
            reader.source()->push_next_page(text.substr(i, page));
            // The last argument says that input may still come, so a header that is cut off gives
            // "not started" and no message, where the default would report an unexpected end. The
            // next attempt reads from the start again with a new lexer.
            result = parse_from(reader, 0, nullptr, true);
            ++attempts;
        }
        EXPECT_EQ(transcript(result), transcript(whole)) << "pages of " << page;
        EXPECT_EQ(result.log_lines, 0u);
        // The division rounds up to the page that brings the last needed byte: 180 attempts for
        // pages of 1, 60 for pages of 3, and 1 for pages of 512.
        EXPECT_EQ(attempts, (complete_after + page - 1) / page) << "pages of " << page;
    }

    // An empty first page costs nothing; a damaged header is still reported once it is all there.
    kestrum::file_reader<kestrum::full_buffer_impl> reader(kestrum::caller_fed_tag{});
    EXPECT_EQ(parse_from(reader, 0, nullptr, true).outcome, header_outcome::not_started);
    reader.source()->push_next_page("ISO-10303-21;HEADER;FILE_DESCRIPTION;");
    // The missing parenthesis is already there to be seen, yet nothing is reported until the
    // FILE_SCHEMA statement has arrived.
    EXPECT_EQ(parse_from(reader, 0, nullptr, true).outcome, header_outcome::not_started);
    reader.source()->push_next_page("FILE_NAME();FILE_SCHEMA();");
    const parsed damaged = parse_from(reader, 0, nullptr, true);
    EXPECT_EQ(damaged.outcome, header_outcome::no_schema);
    EXPECT_EQ(damaged.errors, std::vector<std::string>{"Expected ("});
}

TEST_F(header_parser, entities_belong_to_the_headers_owner_at_parse_time) {
    kestrum::logger log;
    kestrum::file owner(kestrum::uninitialized_tag{}, log);
    // These files are created without reading anything, so each gets an in-memory storage by hand
    // that names it as the owner.
    owner.storage.emplace<kestrum::impl::in_memory_file_storage>(&owner, log);
    kestrum::file later(kestrum::uninitialized_tag{}, log);
    later.storage.emplace<kestrum::impl::in_memory_file_storage>(&later, log);

    kestrum::file_reader<kestrum::full_buffer_impl> reader(kestrum::caller_fed_tag{});
    reader.source()->push_next_page(complete);
    kestrum::impl::in_memory_file_storage storage(nullptr, log);
    kestrum::spf_lexer<kestrum::file_reader<kestrum::full_buffer_impl>> lexer(&reader, log);
    kestrum::spf_header header(&owner, &log);
    // This handle is taken before the parse and while the first owner is set. The parse puts a new
    // record in its place, so its data can no longer be reached, and the new records belong to the
    // owner set last.
    const express::base made = header.file_name();
    header.owner_file(&later);
    const kestrum::schema_definition* schema = nullptr;
    EXPECT_EQ(kestrum::impl::parse_header(lexer, storage, header, log, schema, false),
              header_outcome::schema_chosen);
    EXPECT_THROW(made.data(), std::runtime_error) << "replaced by the parsed record";
    EXPECT_EQ(header.file_description().file(), &later);
    EXPECT_EQ(header.file_name().file(), &later);
    EXPECT_EQ(header.file_schema().file(), &later);
    EXPECT_EQ(header.file_schema().id(), 0u);
}

// The text the header writes reads back into the same header.
TEST_F(header_parser, written_header_reads_back_the_same) {
    // The values are chosen to need escaping or to be lost easily: a quote, a backslash,
    // characters outside ASCII and empty strings. Comparing the written text of both headers
    // checks all fields at once.
    kestrum::spf_header original(nullptr, nullptr);
    original.file_description().initialize({"ViewDefinition [ReferenceView]", "it's \\ 'quoted'"}, "2;1");
    original.file_name().initialize("Zo\xc3\xab.ifc", "2024-05-01T13:45:09", {"", "\xe2\x82\xac"}, {"o"}, "pre",
                                    "sys", "");
    original.file_schema().setschema_identifiers({"IFC4X3_TEST"});
    const std::string text = header_parser_written(original);
    const parsed back = parse(text);
    EXPECT_EQ(back.outcome, header_outcome::schema_chosen);
    EXPECT_EQ(back.header, text);
    // The writer goes on to the DATA keyword, while the parse stops behind FILE_SCHEMA, so exactly
    // this tail is left over.
    EXPECT_EQ(text.substr(back.end), "\nENDSEC;\nDATA;\n");
}

} // namespace
