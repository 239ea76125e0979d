/*
 * Feeds attribute list text to an in-memory storage and compares one descriptive string per case
 * with the expected one. The table of cases goes through parse_with, whose callable loads a record
 * from the reader it is given and writes down the row, the reader's end position, typed instances,
 * inverse records, pending references and log text. The fixture helper runs it through every
 * reader kind with a base offset, which the text functions subtract so that the transcripts can
 * agree. Two further tests call the number parser directly, and the last one predicts the
 * transcript of a deeply nested typed value by arithmetic.
 */
#include "text/attribute_list_parser_impl.h"
#include "kestrum/Header_section_schema_schema.h"
#include "kestrum/exception.h"
#include "kestrum/instance_data.h"
#include "kestrum/logger.h"
#include "kestrum/plugin.h"
#include "kestrum/schema.h"
#include "kestrum/spf_lexer.h"
#include "kestrum/storage.h"
#include "parse/reader_kinds.h"
#include "values/variant_array_impl.h"

#include <gtest/gtest.h>

#include <boost/dynamic_bitset.hpp>
#include <boost/logic/tribool.hpp>

#include <cctype>
#include <cstring>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

namespace kestrum {
namespace {

// The search path is set before the lookup by name, so that a schema kept in a library under that
// directory can be found.
const schema_definition& attribute_list_parser_test_schema() {
    plugin::set_search_paths({KESTRUM_LIBRARY_DIR});
    return *schema_by_name("IFC4X3_TEST");
}

// Gives a reference as its name and relative offset, so "#12@28" is a reference to #12 whose text
// starts 28 bytes into the list. The other alternative is a typed value, shown by its type name
// alone, as in "<IfcLabel>"; its content appears separately in the "typed" part of the transcript.
std::string element_text(const reference_element& element, std::uint64_t base) {
    if (const auto* reference = std::get_if<instance_reference>(&element)) {
        return "#" + std::to_string(reference->name) + "@" + std::to_string(reference->offset - base);
    }
    return "<" + std::get<express::base>(element).declaration()->name() + ">";
}

// Renders a vector of any depth by calling itself on inner vectors, so a list of lists comes out
// as "((1,2),(3,4.5))" and an empty one as "()".
template <typename T>
std::string list_text(const std::vector<T>& values, std::uint64_t base) {
    std::string text = "(";
    for (const T& value : values) {
        // More than the opening parenthesis means an element came before. This works because no
        // element renders as nothing: strings carry quotes and an empty inner list is still "()".
        if (text.size() > 1) {
            text += ",";
        }
        // The leaf types are tested before the last branch, which takes whatever remains to be a
        // vector. A new scalar element type needs its own branch here, or the recursive call will
        // not compile.
        if constexpr (std::is_same_v<T, reference_element>) {
            text += element_text(value, base);
        } else if constexpr (std::is_same_v<T, std::string>) {
            text += "'" + value + "'";
        } else if constexpr (std::is_arithmetic_v<T>) {
            // A stream prints doubles with six significant digits and no padding, which is why the
            // table has 1 for "1." and 1.23457e+19 for a twenty-digit number. std::to_string would
            // give 1.000000 instead and break the expected texts.
            std::ostringstream number;
            number << value;
            text += number.str();
        } else {
            text += list_text(value, base);
        }
    }
    return text + ")";
}

// The kind number and value of every slot, e.g. "2:7 5:2.5 0".
std::string row_text(const variant_array& row, std::uint64_t base) {
    std::string text;
    for (std::size_t i = 0; i < row.size(); ++i) {
        // The tag is the slot's position among the kinds a row can hold. The numbers in the switch
        // and in the expected texts depend on that order, so reordering the kinds means changing
        // both.
        const unsigned tag = row.index(i);
        text += (i ? " " : "") + std::to_string(tag);
        std::ostringstream value;
        switch (tag) {
        case 2: value << row.get<long long>(i); break;
        case 3: value << row.get<bool>(i); break;
        // .T. arrives as a bool of kind 3, so the value expected in this kind is the indeterminate
        // one. A logical holding true or false would show as "?" and make the comparison fail.
        case 4: value << (boost::logic::indeterminate(row.get<boost::logic::tribool>(i)) ? "U" : "?"); break;
        case 5: value << row.get<double>(i); break;
        case 6: value << "'" << row.get<std::string>(i) << "'"; break;
        case 7: value << row.get<boost::dynamic_bitset<>>(i); break;
        case 8: {
            const auto& e = row.get<enumeration_reference>(i);
            // The literal is looked up from the stored index, so the text proves both the type and
            // the index, as in IfcRoleEnum.ARCHITECT.
            value << e.type->name() << "." << e.type->lookup_enum_value(e.index);
            break;
        }
        case 9: value << "<" << row.get<express::base>(i).declaration()->name() << ">"; break;
        case 11: value << list_text(row.get<std::vector<long long>>(i), base); break;
        case 12: value << list_text(row.get<std::vector<double>>(i), base); break;
        case 13: value << list_text(row.get<std::vector<std::string>>(i), base); break;
        case 17: value << list_text(row.get<std::vector<std::vector<long long>>>(i), base); break;
        case 18: value << list_text(row.get<std::vector<std::vector<double>>>(i), base); break;
        case 20: {
            // References and lists of them are read through a non-const view of the row, here and
            // in the two cases below. Nothing is written to it.
            auto& mutable_row = const_cast<variant_array&>(row);
            value << element_text(mutable_row.get<instance_reference>(i), base);
            break;
        }
        case 21: value << list_text(const_cast<variant_array&>(row).get<impl::reference_aggregate>(i), base); break;
        case 22:
            value << list_text(const_cast<variant_array&>(row).get<impl::reference_aggregate_of_aggregates>(i), base);
            break;
        // Kinds without a case show their number alone. That covers 0, the empty slot left by "$",
        // and 1, which "*" gives.
        default: break;
        }
        // An empty value adds no colon. Empty strings and lists still show, because their quotes
        // or parentheses make the value text non-empty, as in "11:()".
        if (!value.str().empty()) {
            text += ":" + value.str();
        }
    }
    return text;
}

// Log lines without their time, offsets relative to where the text was placed.
std::string log_text(const logger& log, std::uint64_t base) {
    // The time stamp differs from run to run, so it has to go before the log can be compared with
    // fixed text. The pattern is static and so is compiled once.
    static const std::regex time(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] )");
    return test::relative_offsets(std::regex_replace(log.get_log(), time, ""), base);
}

// What one parse is run with. The table fills these fields by position, so {"IfcPolyline", 7,
// false} sets entity, id and in_place; a new field belongs at the end, or the existing rows change
// their meaning.
struct parse_setup {
    // A name from the tables below, which live as long as the program.
    const char* entity = "";
    // Without a value the record has no instance name. It then reports id 0, and the references in
    // its list leave neither inverse records nor pending entries, as the IfcPolyline case with
    // std::nullopt shows.
    std::optional<unsigned long> id = 7;
    // When true, references are stored in the row itself. When false, the slot stays null and the
    // references go to the pending list under the instance name and attribute index.
    bool in_place = true;
    bool track_inverses = true;
    // Looks the entity up in the header schema and hands load a null entity, which is how a count
    // mismatch comes to be worded for a header entity (VAL015) and not for an instance (VAL016).
    bool header = false;
};

// Parses `text` (an attribute list after its "(") and describes everything the parse produced.
auto parse_with(const parse_setup& setup) {
    // The setup is captured by value, so the callable does not depend on the argument's lifetime.
    // The reader type stays generic because each reader kind needs its own lexer type.
    return [setup](auto& reader, std::uint64_t base) {
        using reader_type = std::remove_reference_t<decltype(reader)>;
        logger log;
        // With both streams null nothing is printed, but the messages are still collected and can
        // be read back with get_log below.
        log.set_output(static_cast<std::ostream*>(nullptr), static_cast<std::ostream*>(nullptr));
        impl::in_memory_file_storage storage(nullptr, log);
        const schema_definition& schema = setup.header ? Header_section_schema::get_schema() : attribute_list_parser_test_schema();
        storage.schema = &schema;
        // The storage keeps a pointer to this vector, so it has to exist before load runs and stay
        // alive until the entries have been written out.
        std::vector<pending_reference> pending;
        storage.references = &pending;
        storage.references_in_place = setup.in_place;
        storage.track_inverses = setup.track_inverses;
        spf_lexer<reader_type> lexer(&reader, log);
        const declaration* decl = schema.declaration_by_name(setup.entity);
        std::string out;
        try {
            // Reads the list up to its closing parenthesis and returns the record. The "(" that
            // opens the list is not part of the text, so the reader must already stand on the
            // first value.
            const auto record = storage.load(&lexer, setup.id, decl, setup.header ? nullptr : decl->as_entity(), -1);
            out = "row " + row_text(*record->row(), base) + " id " + std::to_string(record->id());
            // Shows how far the parse read. For "1,#2)" it would be 5, one past the closing
            // parenthesis, so a parser that stops early or reads too much is caught even when the
            // row is right.
            out += " | next " + std::to_string(reader.offset() - base);
            // Typed values are instances of their own. "older" marks an identity lower than the
            // record's, which pins down that they are created before the record that holds them.
            for (const auto& typed : storage.instances) {
                out += " | typed " + typed->declaration()->name() + " #" + std::to_string(typed->id()) + " " +
                       row_text(*typed->row(), base) + (typed->identity() < record->identity() ? " older" : "");
            }
        } catch (const invalid_token_exception& e) {
            // A bad token ends the load without a record, so the message stands in place of the
            // row. The offset in it is made relative, as in the log.
            out = std::string("throws ") + test::relative_offsets(e.what(), base);
        }
        // This loop and the next also run after a throw. The malformed name "#1a" therefore checks
        // as well that no inverse record was left behind. "other type" would appear if a record
        // carried a type other than the listed entity's; for a reference inside a typed value it
        // does not, so the inverse belongs to the enclosing instance, as "12<-30.2" shows.
        for (const impl::inverse_record& r : storage.inverses.records) {
            out += " | inverse " + std::to_string(r.referenced_id) + "<-" + std::to_string(r.referencing_id) + "." +
                   std::to_string(r.attribute_index) + (r.type_index == decl->schema_index() ? "" : " other type");
        }
        // An entry is keyed by instance name and attribute index, and both are the enclosing
        // instance's even when the reference stood inside a typed value: "#30.2 #12@28" is the
        // third attribute of #30.
        for (const auto& [key, value] : pending) {
            out += " | pending #" + std::to_string(key.instance_name) + "." + std::to_string(key.attribute_index) + " ";
            std::visit(
                [&out, base](const auto& v) {
                    // The value is a single reference or a list, possibly nested. The type has to
                    // be stripped first, since v is a const reference and would never compare
                    // equal to the plain element type.
                    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(v)>, reference_element>) {
                        out += element_text(v, base);
                    } else {
                        out += list_text(v, base);
                    }
                },
                value);
        }
        // Messages follow on a new line when there are some. A case whose expected text has no
        // second line thus also checks that the parse logged nothing.
        const std::string messages = log_text(log, base);
        return messages.empty() ? out : out + "\n" + messages;
    };
}

// One row of the table. The text and the expected transcript are std::string because the row with
// many references builds them by concatenation.
struct parser_case {
    const char* what;
    parse_setup setup;
    std::string text;
    std::string expected;
};

// A case shows as its description in test listings and failures.
void PrintTo(const parser_case& c, std::ostream* out) { *out << c.what; }

class attribute_list_parser : public ::testing::TestWithParam<parser_case> {};

// The helper runs the parse with each reader kind and yields one transcript for comparison, so an
// expected text holds for all of them and must not contain absolute offsets.
TEST_P(attribute_list_parser, gives_the_same_results_through_every_reader_kind) {
    const parser_case& c = GetParam();
    EXPECT_EQ(test::same_through_every_kind(c.text, parse_with(c.setup)), c.expected) << c.what;
}

// A list of references #1 to #40, longer than lists usually are, with what reading it gives.
struct reference_list {
    // The three strings describe the same forty references: the input without its parentheses, the
    // row text, and the inverse records in reading order. They are built together so that they
    // cannot drift apart.
    std::string text;
    std::string elements;
    std::string inverses;
};

const reference_list& many_references() {
    // Built on first use. The table below calls this during its own initialization, so a
    // function-local static guarantees that the list is ready by then.
    static const reference_list list = [] {
        reference_list made;
        for (int i = 1; i <= 40; ++i) {
            const std::string separator = i == 1 ? "" : ",";
            // The extra 1 is the inner "(" at offset 0, which the table adds around the text. #1
            // gets 0 + 0 + 1 = 1; for #2 the text holds 2 bytes and a comma follows, so it gets 2
            // + 1 + 1 = 4.
            const std::size_t position = made.text.size() + separator.size() + 1;
            made.elements += separator + "#" + std::to_string(i) + "@" + std::to_string(position);
            made.text += separator + "#" + std::to_string(i);
            // Every reference comes from attribute 0 of instance 7, the default id. The first
            // entry has no separator because the table row supplies the one before it.
            made.inverses += (i == 1 ? "" : " | ") + std::string("inverse ") + std::to_string(i) + "<-7.0";
        }
        return made;
    }();
    return list;
}

// Offsets in the texts count from the first byte after the "(" of the list.
const parser_case parser_cases[] = {
    {"every simple kind", {"IfcDimensionalExponents"}, "1,2.5,'a',.T.,.U.,$,*)",
     "row 2:1 5:2.5 6:'a' 3:1 4:U 0 1 id 7 | next 22"},
    {"number kinds follow the text", {"IfcDimensionalExponents"}, "+7,-7,1.,1E3,12345678901234567890,0,0.)",
     "row 2:7 2:-7 5:1 5:1000 5:1.23457e+19 2:0 5:0 id 7 | next 39"},
    {"more values than attributes", {"IfcDerivedUnitElement", 5}, "#1,2,3)",
     "row 20:#1@0 2:2 id 5 | next 7 | inverse 1<-5.0\n"
     "[warning] [VAL016] Expected 2 attribute values, found 3 for instance #5\n"},
    {"fewer values than attributes", {"IfcDerivedUnitElement", 5}, "#1)",
     "row 20:#1@0 0 id 5 | next 3 | inverse 1<-5.0\n"
     "[warning] [VAL016] Expected 2 attribute values, found 1 for instance #5\n"},
    {"an omitted value is not counted", {"IfcActorRole"}, "1,,3)",
     "row 2:1 0 2:3 id 7 | next 5\n[warning] [VAL016] Expected 3 attribute values, found 2 for instance #7\n"},
    {"enumeration literals", {"IfcActorRole"}, ".FOO.,.ARCHITECT.,$,.BAR.)",
     "row 0 0 0 id 7 | next 26\n"
     "[error] [VAL012] An enumeration literal 'FOO' is not valid for type 'IfcRoleEnum' at offset 0\n"
     "[error] [VAL013] An enumeration literal 'ARCHITECT' is not expected at attribute index '1' at offset 6\n"
     "[warning] [VAL016] Expected 3 attribute values, found 4 for instance #7\n"},
    {"an enumeration through a defined type", {"IfcWall"}, "'g',$,$,$,$,$,$,$,.SHEAR.)",
     "row 6:'g' 0 0 0 0 0 0 0 8:IfcWallTypeEnum.SHEAR id 7 | next 26"},
    {"a typed value becomes an instance without a name", {"IfcPropertySingleValue", 30}, "'n',$,IFCLABEL('x'),$)",
     "row 6:'n' 0 9:<IfcLabel> 0 id 30 | next 22 | typed IfcLabel #0 6:'x' older"},
    {"a typed value beyond the attributes is skipped", {"IfcActorRole"}, ".ARCHITECT.,$,$,IFCLABEL((#3,'x')))",
     "row 8:IfcRoleEnum.ARCHITECT 0 0 id 7 | next 35\n"
     "[warning] [VAL016] Expected 3 attribute values, found 4 for instance #7\n"},
    {"a reference inside a typed value reports the enclosing attribute", {"IfcPropertySingleValue", 30},
     "'n',$,IFCDERIVEDUNITELEMENT(#12,2),$)",
     "row 6:'n' 0 9:<IfcDerivedUnitElement> 0 id 30 | next 37 | typed IfcDerivedUnitElement #30 20:#12@28 2:2 older"
     " | inverse 12<-30.2"},
    {"the same with references listed as pending", {"IfcPropertySingleValue", 30, false},
     "'n',$,IFCDERIVEDUNITELEMENT(#12,2),$)",
     "row 6:'n' 0 9:<IfcDerivedUnitElement> 0 id 30 | next 37 | typed IfcDerivedUnitElement #30 0 2:2 older"
     " | inverse 12<-30.2 | pending #30.2 #12@28"},
    {"an enumeration typed value", {"IfcPropertySingleValue"}, "'n',$,IFCROLEENUM(.ENGINEER.),$)",
     "row 6:'n' 0 9:<IfcRoleEnum> 0 id 7 | next 32 | typed IfcRoleEnum #0 8:IfcRoleEnum.ENGINEER older"},
    {"a type name takes the next token as the opening", {"IfcPropertySingleValue"}, "'n',$,IFCLABEL,'x'),$)",
     "row 6:'n' 0 9:<IfcLabel> 0 id 7 | next 22 | typed IfcLabel #0 6:'x' older"},
    {"an unknown type name in an attribute list", {"IfcCartesianPoint"}, "IFCFOO(1.,2.))",
     "row 12:(1,2) id 7 | next 14\n"
     "[error] Entity with name 'IFCFOO' not found in schema 'IFC4X3_TEST' at offset 0\n"},
    {"an unknown type name in an aggregate", {"IfcCartesianPoint"}, "(1.,IFCFOO(2.)))",
     "row 12:(1) id 7 | next 16\n"
     "[error] [SYN123] Entity with name 'IFCFOO' not found in schema 'IFC4X3_TEST' at offset 4\n"
     "[error] Inconsistent aggregate valuation while attempting to append std::vector<double> to an aggregate of "
     "double\n"},
    {"references in place", {"IfcPolyline"}, "(#1,$,#2))",
     "row 21:(#1@1,#2@6) id 7 | next 10 | inverse 1<-7.0 | inverse 2<-7.0"},
    {"references listed as pending", {"IfcPolyline", 7, false}, "(#1,#2))",
     "row 0 id 7 | next 8 | inverse 1<-7.0 | inverse 2<-7.0 | pending #7.0 (#1@1,#2@4)"},
    {"references without an instance name", {"IfcPolyline", std::nullopt}, "(#1,#2))", "row 0 id 0 | next 8"},
    {"no inverse records while they are off", {"IfcPolyline", 7, true, false}, "(#1))", "row 21:(#1@1) id 7 | next 5"},
    {"a typed value and a reference in one list", {"IfcUnitAssignment"}, "(IFCLENGTHMEASURE(1.),#3))",
     "row 21:(<IfcLengthMeasure>,#3@22) id 7 | next 26 | typed IfcLengthMeasure #0 5:1 older | inverse 3<-7.0"},
    {"lists of lists of integers", {"IfcTriangulatedFaceSet"}, "$,$,$,((1,2,3),(4,5,6)),$)",
     "row 0 0 0 17:((1,2,3),(4,5,6)) 0 id 7 | next 26"},
    {"empty lists typed by the schema", {"IfcTriangulatedFaceSet"}, "$,((),(1.,2.)),$,(),())",
     "row 0 18:((),(1,2)) 0 17:() 11:() id 7 | next 23"},
    {"an empty list where the schema gives no aggregate", {"IfcActorRole"}, ".ARCHITECT.,(),$)",
     "row 8:IfcRoleEnum.ARCHITECT 0 0 id 7 | next 17"},
    {"an empty list of reals", {"IfcCartesianPoint"}, "())", "row 12:() id 7 | next 3"},
    {"input that ends inside a list", {"IfcDerivedUnitElement"}, "1,(2",
     "row 2:1 11:(2) id 7 | next 4\n[error] file ends inside an instance at offset 0\n"},
    {"a ';' inside an open list ends the instance", {"IfcDerivedUnitElement"}, "(1,2;#2=IFCDIRECTION((1.));",
     "row 11:(1,2) 0 id 7 | next 4\n[error] ; inside an instance at offset 4\n"
     "[warning] [VAL016] Expected 2 attribute values, found 1 for instance #7\n"},
    {"a header entity with a wrong count", {"FILE_DESCRIPTION", std::nullopt, true, true, true}, "('a'))",
     "row 13:('a') 0 id 0 | next 6\n[warning] [VAL015] Expected 2 attribute values, found 1 for header entity "
     "file_description\n"},
    {"a malformed real", {"IfcActorRole"}, "1.2.3)", "throws token 1.2.3 at offset 0 invalid valid token"},
    {"a lone plus", {"IfcActorRole"}, "+)", "throws token + at offset 0 invalid valid token"},
    {"a malformed number in a skipped list", {"IfcActorRole"}, "$,$,$,(1,-x))",
     "throws token -x at offset 9 invalid valid token"},
    {"a malformed instance name", {"IfcPolyline"}, "(#1a))", "throws token 1a at offset 1 invalid instance name"},
    {"plain lists with separators and signs", {"IfcTriangulatedFaceSet"},
     "$,( ( 1. , -2.5E1 ),(+3,4 ) ),$,((1,2,3),( 4 ,5,6)),(7,8))",
     "row 0 18:((1,-25),(3,4)) 0 17:((1,2,3),(4,5,6)) 11:(7,8) id 7 | next 58"},
    {"a number split by a separator in a list", {"IfcCartesianPoint"}, "(1 2,3.))", "row 12:(12,3) id 7 | next 9"},
    {"a dot opens an enumeration in a list", {"IfcCartesianPoint"}, "(1.,.5))",
     "row 12:(1) id 7 | next 8\n[error] [VAL013] An enumeration literal '5' is not expected at attribute index '0' at "
     "offset 4\n"},
    {"a number the plain reading leaves in a list", {"IfcCartesianPoint"}, "(1.,12345678901234567890.))",
     "row 12:(1,1.23457e+19) id 7 | next 27"},
    {"a comment in a list", {"IfcCartesianPoint"}, "(1./* c */,2.))", "row 12:(1,2) id 7 | next 15"},
    {"references with separators in a list", {"IfcPolyline"}, "( #1 , #22 ,#3 ))",
     "row 21:(#1@2,#22@7,#3@12) id 7 | next 17 | inverse 1<-7.0 | inverse 22<-7.0 | inverse 3<-7.0"},
    {"a reference split by a separator in a list", {"IfcPolyline"}, "(#1 2,#3))",
     "row 21:(#12@1,#3@6) id 7 | next 10 | inverse 12<-7.0 | inverse 3<-7.0"},
    {"references and numbers in one list", {"IfcPolyline"}, "(#1,2,#3))",
     "row 21:(#1@1,#3@6) id 7 | next 10 | inverse 1<-7.0 | inverse 3<-7.0\n[error] Inconsistent aggregate "
     "valuation while attempting to append long long to an aggregate of std::variant<kestrum::instance_reference, "
     "express::base>\n"},
    {"lists of lists that change kind on the way", {"IfcTriangulatedFaceSet"},
     "$,((1,2),(3,4.5),(6,7),(8.5,9)),$,((1,2,3),(4,5.5,6),(7,8,9)),((1,2),(3,4)))",
     "row 0 18:((1,2),(3,4.5),(6,7),(8.5,9)) 0 18:((1,2,3),(4,5.5,6),(7,8,9)) 17:((1,2),(3,4)) id 7 | next 76"},
    {"a list of many references", {"IfcPolyline"}, "(" + many_references().text + "))",
     "row 21:(" + many_references().elements + ") id 7 | next 153 | " + many_references().inverses},
};

// Named after the case's description, so that a name stays the same from one build to the next.
std::string parser_case_name(const ::testing::TestParamInfo<parser_case>& info) {
    std::string name = info.param.what;
    for (char& c : name) {
        // The cast matters because std::isalnum is undefined for negative char values. Everything
        // but letters and digits becomes "_", as test names allow no spaces or punctuation.
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            c = '_';
        }
    }
    // The index keeps names unique when two descriptions differ only in punctuation. The first
    // case becomes every_simple_kind_0; inserting a row in the middle renumbers the ones after it.
    return name + "_" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(cases, attribute_list_parser, ::testing::ValuesIn(parser_cases), parser_case_name);

// Reals take a short road when their digits allow an exact result; every road must give the bits
// that the general "C" conversion gives.
TEST(parse_number, reals_have_the_bits_of_the_general_conversion) {
    // The values straddle the limits of exact conversion. 9007199254740993 is 2^53 + 1, which no
    // double can hold; 1E22 is an exact double while 1E23 is not; 1E400 overflows and 1E-400
    // underflows. 12345678901234567890 has neither dot nor exponent, but exceeds a signed 64-bit
    // integer and so must come back as a double too.
    for (const std::string text :
         {"0.1", "-0.7071067811865476", "1.E-05", "3500.", "+2.5", ".5", "5.", "1e5", "-0.", "0.", "1E22", "1E23",
          "9007199254740993.", "9007199254740992.", "123456789012345678.5", "0.000000000000000000001",
          "1.7976931348623157E308", "4.9E-324", "1E-400", "1E400", "12345678901234567890", "1.5E+0003",
          "0.30000000000000004", "1.00000000000000000000001"}) {
        const impl::number_value value = impl::parse_number(0, text);
        // ASSERT leaves the test here, since std::get below would throw on an integer result.
        ASSERT_TRUE(std::holds_alternative<double>(value)) << text;
        // The reference conversion gets the digits without a leading plus, so "+2.5" is held
        // against the result for "2.5".
        const char* const begin = text.c_str() + (text[0] == '+' ? 1 : 0);
        const double expected = parse_double_c(begin, nullptr);
        const double got = std::get<double>(value);
        // Comparing bytes tells -0. from 0., which == would treat as equal, and catches a result
        // that is off in its last bit.
        EXPECT_EQ(std::memcmp(&got, &expected, sizeof got), 0) << text << " gave " << got;
    }
}

// Without a dot or exponent a number stays a long long across the full signed range. Leading zeros
// do not mean octal: "007" is 7. The lowest value is written as -9223372036854775807LL - 1 because
// 9223372036854775808 does not fit a long long literal.
TEST(parse_number, whole_numbers_up_to_64_bits_are_integers) {
    const std::pair<std::string, long long> cases[] = {
        {"0", 0}, {"-0", 0}, {"+7", 7}, {"007", 7}, {"123456789012345678", 123456789012345678LL},
        {"9223372036854775807", 9223372036854775807LL}, {"-9223372036854775808", -9223372036854775807LL - 1}};
    for (const auto& [text, expected] : cases) {
        const impl::number_value value = impl::parse_number(0, text);
        ASSERT_TRUE(std::holds_alternative<long long>(value)) << text;
        EXPECT_EQ(std::get<long long>(value), expected) << text;
    }
    // Each text breaks the number syntax at another point: an exponent without digits, a second
    // dot, a doubled or lone sign, a trailing letter, a dot without digits, a dot after the
    // exponent. "5." and ".5" are accepted in the test above, so a dot needs digits on one side
    // only.
    for (const std::string text : {"1E", "1E+", "1.2.3", "--1", "-", "1x", ".", "1E5.0"}) {
        EXPECT_THROW(impl::parse_number(0, text), invalid_token_exception) << text;
    }
}

// Typed values inside typed values are kept 32 deep; a deeper one is refused with an Error and its
// slot stays null, however deep the text goes on.
TEST(attribute_list_parser_limits, typed_values_nest_at_most_32_deep) {
    // Wraps from the inside out, giving 40 levels, 8 more than are kept.
    std::string text = "'x'";
    for (int depth = 0; depth < 40; ++depth) {
        text = "IFCLABEL(" + text + ")";
    }
    text = "'n',$," + text + ",$)";
    // The end position is the whole text, so the refused levels are still read through to their
    // closing parentheses. The first instance listed is the deepest one kept, number 32, and its
    // slot is null because its content was refused.
    std::string expected = "row 6:'n' 0 9:<IfcLabel> 0 id 7 | next " + std::to_string(text.size()) +
                           " | typed IfcLabel #0 0 older";
    // Adds the other 31 levels, which each hold the one inside them.
    for (int depth = 1; depth < 32; ++depth) {
        expected += " | typed IfcLabel #0 9:<IfcLabel> older";
    }
    // "'n',$," takes 6 bytes and each "IFCLABEL(" takes 9, so the 33rd type name, the first one
    // refused, starts at 6 + 32 * 9 = 294. The message appears once, although seven more levels
    // follow.
    expected += "\n[error] Typed value nested more than 32 deep at offset " + std::to_string(6 + 32 * 9) + "\n";
    EXPECT_EQ(test::same_through_every_kind(text, parse_with({"IfcPropertySingleValue"})), expected);
}

} // namespace
} // namespace kestrum
