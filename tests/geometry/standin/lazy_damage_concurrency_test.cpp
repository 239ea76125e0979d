// Lazily read models with damaged instances, converted by the iterator with the stand-in mapping
// and the polyhedral kernel on 1, 2 and 8 threads: a damaged instance that no conversion reaches
// changes nothing, and one that a conversion reaches fails that conversion alone, which is logged;
// every thread count gives the elements and the Error lines of one thread.

#include "geometry/conversion/element_values.h"
#include "geometry/standin/standin_fixture.h"
#include "kestrum/file.h"
#include "kestrum/iterator.h"
#include "kestrum/mapping_registry.h"
#include "kestrum/schema.h"
#include "support/damaged_values.h"
#include "support/generated_model.h"
#include "support/temp_directory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace kestrum::geom::test {
namespace {

// The lines of a plain log, without their times, sorted: all of them, or its Error lines alone. A
// record whose conversion fails is logged as GEO060 with the exception's text on one thread and as
// GEO052 around that text on a worker; both read "record failed:" and the text here.
std::vector<std::string> lines_of(const kestrum::logger& log, bool errors_only) {
    static const std::regex message(
        R"(^\[([A-Za-z]+)\] (\[[A-Z]{3}[0-9]{3}\] )?\[[-0-9]+ [:.0-9]+\] (\{[^}]*\} )?(.*)$)");
    static const std::regex on_a_worker(R"(^Exception '(.*)' occurred while iterator was creating a shape: $)");
    std::vector<std::string> lines;
    std::istringstream in(log.get_log());
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (!std::regex_match(line, m, message) || (errors_only && m[1].str() != "error")) {
            continue;
        }
        const std::string code = m[2].str();
        std::string text = m[4].str();
        std::smatch inner;
        if (code == "[GEO052] " && std::regex_match(text, inner, on_a_worker)) {
            text = inner[1].str();
        }
        const bool record_failed = code == "[GEO052] " || code == "[GEO060] ";
        lines.push_back(m[1].str() + " " + (record_failed ? std::string("record failed: ") : code) + m[3].str() + text);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

struct conversion {
    element_set elements;
    // The iterator's Error lines, and every line of the model's log (what its loads said).
    std::vector<std::string> errors;
    std::vector<std::string> model_lines;
};

// Where the model's loads and the iterator write: to loggers of their own, or both to one, as in
// the programs, so that the loads write while the iterator's product is set.
enum class logs { apart, shared };

conversion convert_lazily(const std::string& path, int threads, logs logging = logs::apart) {
    const search_folders folders{{test_plugins("standin"), KESTRUM_LIBRARY_DIR}};
    buffered_logger log;
    buffered_logger own_model_log;
    buffered_logger& model_log = logging == logs::shared ? log : own_model_log;
    kestrum::file model(uninitialized_tag{}, model_log);
    model.lazy_indexing = true;
    model.initialize(path, filetype::spf, true);
    EXPECT_EQ(model.status, 0);
    EXPECT_TRUE(model.lazy_indexing) << "the index scan refused the text";
    // Other tests of this program may have bound a test mapping to the schema.
    EXPECT_TRUE(impl::load_mapping_plugin(impl::mapping_registry_instance(), model.schema()->name()));
    conversion c;
    {
        iterator it(&model, settings{}, "polyhedral", threads, log);
        c.elements = values(drain(it));
    }
    c.errors = lines_of(log, true);
    c.model_lines = lines_of(model_log, false);
    return c;
}

// The elements and the messages of 2 and 8 threads are those of one thread, which makes
// `elements` elements when given.
void expect_same_on_more_threads(const std::string& path, std::optional<std::size_t> elements,
                                 const std::string& what) {
    const conversion one = convert_lazily(path, 1);
    if (elements) {
        EXPECT_EQ(one.elements.size(), *elements) << what;
    }
    for (const int threads : {2, 8}) {
        SCOPED_TRACE(what + ", " + std::to_string(threads) + " threads");
        const conversion more = convert_lazily(path, threads);
        expect_same_elements(one.elements, more.elements);
        EXPECT_EQ(more.errors, one.errors);
        EXPECT_EQ(more.model_lines, one.model_lines);
    }
}

// Two unit boxes, #1000 and #1200, placed alike, and a property nothing converts.
std::string two_boxes(const std::string& product_name, const std::string& representation_type,
                      const std::string& depth, const std::string& property_value) {
    return "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION((''),'2;1');\nFILE_NAME('','',(''),(''),'','','');\n"
           "FILE_SCHEMA(('IFC4X3_ADD2'));\nENDSEC;\nDATA;\n"
           "#1=IFCCARTESIANPOINT((0.,0.,0.));\n#2=IFCDIRECTION((0.,0.,1.));\n#3=IFCAXIS2PLACEMENT3D(#1,$,$);\n"
           "#4=IFCGEOMETRICREPRESENTATIONCONTEXT($,'Model',3,1.E-5,#3,$);\n#9=IFCLOCALPLACEMENT($,#3);\n"
           "#5=IFCRECTANGLEPROFILEDEF(.AREA.,$,$,1.,1.);\n#6=IFCEXTRUDEDAREASOLID(#5,$,#2,1.);\n"
           "#10=IFCSHAPEREPRESENTATION(#4,'Body','SweptSolid',(#6));\n#11=IFCPRODUCTDEFINITIONSHAPE($,$,(#10));\n"
           "#15=IFCRECTANGLEPROFILEDEF(.AREA.,$,$,2.,1.);\n#16=IFCEXTRUDEDAREASOLID(#15,$,#2," +
           depth + ");\n#20=IFCSHAPEREPRESENTATION(#4,'Body'," + representation_type +
           ",(#16));\n#21=IFCPRODUCTDEFINITIONSHAPE($,$,(#20));\n"
           "#1000=IFCBUILDINGELEMENTPROXY('0aaaaaaaaaaaaaaaaaaaa1',$,'first',$,$,#9,#11,$,$);\n"
           "#1200=IFCBUILDINGELEMENTPROXY('0aaaaaaaaaaaaaaaaaaaa2',$," +
           product_name + ",$,$,#9,#21,$,$);\n#30=IFCPROPERTYSINGLEVALUE('unrelated'," + property_value +
           ",$,$);\nENDSEC;\nEND-ISO-10303-21;\n";
}

// Where the damage is, and how many elements remain when its load fails.
struct placement {
    const char* name;
    std::string (*model)(const std::string& value);
    std::size_t elements;
};
const placement placements[] = {
    {"in a property nothing converts",
     [](const std::string& value) { return two_boxes("'second'", "'SweptSolid'", "1.", value); }, 2},
    {"in the second product",
     [](const std::string& value) { return two_boxes(value, "'SweptSolid'", "1.", "$"); }, 1},
    {"in the second product's representation",
     [](const std::string& value) { return two_boxes("'second'", value, "1.", "$"); }, 1},
    {"in the second product's extrusion",
     [](const std::string& value) { return two_boxes("'second'", "'SweptSolid'", value, "$"); }, 1},
};

TEST(lazy_damage_concurrency, every_kind_and_place_of_damage_converts_alike_on_1_2_and_8_threads) {
    const kestrum::test::temp_directory folder;
    for (const kestrum::test::damaged_value& d : kestrum::test::damaged_values()) {
        for (const placement& p : placements) {
            const std::string what = std::string(d.name) + " " + p.name;
            const std::string path = folder.write("model.ifc", p.model(d.value)).string();
            expect_same_on_more_threads(path, d.load_fails ? std::optional<std::size_t>(p.elements) : std::nullopt,
                                        what);
        }
    }
}

// The two boxes, the second contained in a storey by a relation named `value`: only the conversion
// of that product reads the relation, to find the product's parent, with the product set.
std::string second_box_contained(const std::string& value) {
    std::string text = two_boxes("'second'", "'SweptSolid'", "1.", "$");
    text.insert(text.find("ENDSEC;\nEND-ISO"),
                "#40=IFCRELCONTAINEDINSPATIALSTRUCTURE('0aaaaaaaaaaaaaaaaaaaa4',$," + value +
                    ",$,(#1200),#41);\n#41=IFCBUILDINGSTOREY('0aaaaaaaaaaaaaaaaaaaa3',$,'storey',$,$,$,$,$,$,$);\n");
    return text;
}

// A failed load's Error names no product, whichever conversion reads the instance first.
TEST(lazy_damage_concurrency, one_logger_for_model_and_iterator_gives_the_same_errors_on_1_2_and_8_threads) {
    std::vector<placement> places(std::begin(placements), std::end(placements));
    places.push_back({"in the second product's containment", second_box_contained, 2});
    const kestrum::test::temp_directory folder;
    for (const kestrum::test::damaged_value& d : kestrum::test::damaged_values()) {
        if (!d.load_fails) {
            continue;
        }
        for (const placement& p : places) {
            const std::string what = std::string(d.name) + " " + p.name;
            const std::string path = folder.write("model.ifc", p.model(d.value)).string();
            const conversion one = convert_lazily(path, 1, logs::shared);
            const bool reached = p.model != placements[0].model;
            EXPECT_EQ(std::count_if(one.errors.begin(), one.errors.end(),
                                    [](const std::string& line) {
                                        return line.find("could not be loaded") != std::string::npos;
                                    }),
                      reached ? 1 : 0)
                << what;
            for (const int threads : {2, 8}) {
                EXPECT_EQ(convert_lazily(path, threads, logs::shared).errors, one.errors)
                    << what << ", " << threads << " threads";
            }
        }
    }
}

// The generated model with the value after the first "(" and `skip` commas of every `every`-th
// instance of a type, from its `first`-th on, replaced by "1x2".
std::string damaged(std::string text, const std::string& type, int first, int every, int skip) {
    std::istringstream in(text);
    std::string out;
    int seen = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.find("=" + type + "(") != std::string::npos && ++seen >= first && (seen - first) % every == 0) {
            std::size_t from = line.find('(') + 1;
            for (int i = 0; i < skip; ++i) {
                from = line.find(',', from) + 1;
            }
            const std::size_t to = line.find_first_of(",)", from);
            line.replace(from, to - from, "1x2");
        }
        out += line;
        out += '\n';
    }
    return out;
}

TEST(lazy_damage_concurrency, a_generated_model_with_damage_converts_alike_on_1_2_and_8_threads) {
    const std::string& generated = kestrum::test::generated_model("--mb 0.3");
    if (generated.empty()) {
        GTEST_SKIP() << "the generator did not run";
    }
    std::ifstream in(generated, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Values of properties, which nothing converts; the depths of extrusions and the relative
    // placements of products, which conversions reach. (A damaged product would end the mapping's
    // listing of the products, on every thread count.)
    text = damaged(text, "IFCPROPERTYSINGLEVALUE", 3, 40, 1);
    text = damaged(text, "IFCEXTRUDEDAREASOLID", 2, 10, 3);
    text = damaged(text, "IFCLOCALPLACEMENT", 6, 10, 1);
    const kestrum::test::temp_directory folder;
    const std::string path = folder.write("damaged.ifc", text).string();
    const conversion one = convert_lazily(path, 1);
    EXPECT_GT(one.elements.size(), 50u);
    EXPECT_FALSE(one.errors.empty());
    EXPECT_FALSE(one.model_lines.empty());
    for (const int threads : {2, 8}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        const conversion more = convert_lazily(path, threads);
        expect_same_elements(one.elements, more.elements);
        EXPECT_EQ(more.errors, one.errors);
        EXPECT_EQ(more.model_lines, one.model_lines);
    }
}

} // namespace
} // namespace kestrum::geom::test
