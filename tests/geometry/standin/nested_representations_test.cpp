// Representations and mapped items nested in each other: a cycle fails its product alone, and a
// chain nested a hundred thousand levels deep maps, converts and goes away on a small stack.

#include "geometry/kernel/kernel_fixture.h"
#include "geometry/standin/hand_made_model.h"
#include "geometry/standin/standin_fixture.h"
#include "kestrum/element.h"
#include "kestrum/iterator.h"
#include "kestrum/mapping_registry.h"
#include "kestrum/schema.h"
#include "support/small_stack.h"
#include "support/temp_directory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrum::geom::test {
namespace {

// Maps models whose representations lead back to themselves or nest very deep, and checks that
// both come to an orderly end. The cyclic models are single replacements in hand_made_model or in
// a sample file, each paired with the refusal it must give; the deep one is generated level by
// level. Both kinds are tried twice: directly on a standin_model, where a refusal arrives as an
// exception, and through iterate, where it arrives in the log and the remaining products go on.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A product whose Body is a unit box reached through `depth` mapped items, each moving what it maps
// by 0.01 along x: #100 is the outermost representation.
std::string nested_mapped_items(int depth) {
    std::ostringstream out;
    out << "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION((''),'2;1');\nFILE_NAME('','',(''),(''),'','','');\n"
           "FILE_SCHEMA(('IFC4X3_ADD2'));\nENDSEC;\nDATA;\n"
           "#1=IFCCARTESIANPOINT((0.,0.,0.));\n#2=IFCDIRECTION((0.,0.,1.));\n#3=IFCAXIS2PLACEMENT3D(#1,$,$);\n"
           "#4=IFCGEOMETRICREPRESENTATIONCONTEXT($,'Model',3,1.E-5,#3,$);\n#5=IFCCARTESIANPOINT((0.01,0.,0.));\n"
           "#6=IFCCARTESIANTRANSFORMATIONOPERATOR3D($,$,#5,$,$);\n#7=IFCRECTANGLEPROFILEDEF(.AREA.,$,$,1.,1.);\n"
           "#8=IFCEXTRUDEDAREASOLID(#7,$,#2,1.);\n#9=IFCLOCALPLACEMENT($,#3);\n"
           "#10=IFCBUILDINGELEMENTPROXY('0aaaaaaaaaaaaaaaaaaaa1',$,'Deep',$,$,#9,#11,$,$);\n"
           "#11=IFCPRODUCTDEFINITIONSHAPE($,$,(#100));\n";
    for (int level = 0; level < depth; ++level) {
        // Each level takes three numbers and refers to the next level's first: level 0 is #100 to
        // #102 and its map points to #103.
        const int at = 100 + 3 * level;
        out << '#' << at << "=IFCSHAPEREPRESENTATION(#4,'Body','MappedRepresentation',(#" << at + 1 << "));\n"
            << '#' << at + 1 << "=IFCMAPPEDITEM(#" << at + 2 << ",#6);\n"
            << '#' << at + 2 << "=IFCREPRESENTATIONMAP(#3,#" << at + 3 << ");\n";
    }
    // The innermost representation holds the box itself. For a depth of 100000 it is #300100; for
    // a depth of 0 it is #100, with no mapped item at all.
    out << '#' << 100 + 3 * depth << "=IFCSHAPEREPRESENTATION(#4,'Body','SweptSolid',(#8));\nENDSEC;\nEND-ISO-10303-21;\n";
    return out.str();
}

// The message is the whole exception text when the representation is mapped directly, and a part
// of the logged text when the model is iterated.
struct cycle_case {
    const char* what;
    std::string model;
    int representation;
    const char* message;
};

// The refusal names the instance met a second time, not the one asked for. Mapping #302 passes
// #303, #304 and #307; if #307 then lists #303, the message names #303, and if #304 points back to
// #302, it names #302. A later test picks the second case by its position, so new cases belong at
// the end.
std::vector<cycle_case> cycles() {
    const std::string m = hand_made_model;
    return {
        {"a representation among its own items",
         replaced(m, "#307=IFCSHAPEREPRESENTATION(#4,'Body','SweptSolid',(#310));",
                  "#307=IFCSHAPEREPRESENTATION(#4,'Body','SweptSolid',(#310,#307));"),
         302, "Cyclic reference to #307=IfcShapeRepresentation"},
        {"a representation map of the representation that maps it",
         replaced(m, "#304=IFCREPRESENTATIONMAP(#306,#307);", "#304=IFCREPRESENTATIONMAP(#306,#302);"), 302,
         "Cyclic reference to #302=IfcShapeRepresentation"},
        {"a mapped item further down its own map",
         replaced(m, "#307=IFCSHAPEREPRESENTATION(#4,'Body','SweptSolid',(#310));",
                  "#307=IFCSHAPEREPRESENTATION(#4,'Body','SweptSolid',(#310,#303));"),
         302, "Cyclic reference to #303=IfcMappedItem"},
        {"the basin sample mapping its outer representation",
         replaced(read_file(std::string(KESTRUM_SHARED_DIR) + "/samples/ifc4x3/basin-tessellation.ifc"),
                  "#502= IFCREPRESENTATIONMAP(#503,#504);", "#502= IFCREPRESENTATIONMAP(#503,#211);"),
         211, "Cyclic reference to #211=IfcShapeRepresentation"},
    };
}

TEST(standin_nesting, a_cycle_is_refused_by_the_instance_that_closes_it_every_time_it_is_mapped) {
    for (const auto& c : cycles()) {
        standin_model s(c.model);
        // The second attempt on the same model shows that the first refusal left nothing behind
        // that would change the answer.
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                s.mapping->map(s.instance(c.representation));
                // ADD_FAILURE, unlike FAIL, does not leave the test, so the remaining cases still
                // run.
                ADD_FAILURE() << c.what << ": mapped";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), c.message) << c.what;
            }
        }
    }
}

TEST(standin_nesting, a_cycle_fails_its_own_product_and_the_others_convert) {
    // Copied, because the vector that cycles() returns is gone after this statement.
    const cycle_case c = cycles()[1];
    buffered_logger log;
    const auto elements = iterate(c.model, log);
    std::vector<int> converted;
    for (const auto& e : elements) {
        converted.push_back(e->id);
    }
    // Only #300, the product of #302, is missing; #400 comes after it and still converts.
    EXPECT_EQ(converted, (std::vector<int>{100, 200, 400}));
    std::vector<std::string> errors;
    for (const auto& m : messages(log)) {
        if (m.text.find("Cyclic") != std::string::npos) {
            errors.push_back(m.text);
        }
    }
    // One cycle gives one report, however many instances lie on it.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors.front().find(c.message), std::string::npos) << errors.front();
}

constexpr int nested_representations_deep = 100000;

TEST(standin_nesting, a_hundred_thousand_nested_mapped_items_map_convert_and_go_away_on_a_small_stack) {
    // The text is read on the ordinary stack. The model is held by pointer so that it can be
    // destroyed inside the small one.
    auto model = std::make_unique<standin_model>(nested_mapped_items(nested_representations_deep));
    mesh_measures m;
    std::size_t results = 0;
    kestrum::test::on_small_stack([&] {
        {
            // The shapes go before the model, whose registries unload the kernel that made them.
            const auto converted = model->convert(model->instance(10), model->instance(100));
            results = converted.size();
            // The count is asserted after the lambda, since an ASSERT in here would leave only the
            // lambda. Until then a wrong count merely skips the meshing.
            if (results == 1) {
                m = measure(*model->mesh(converted));
            }
        }
        // Destroyed on the small stack on purpose: releasing a deep chain must not recurse once
        // per level either.
        model.reset();
    });
    ASSERT_EQ(results, 1u);
    // The shifts add up to 0.01 * 100000 = 1000. The unit profile is centred, so the box reaches
    // from 999.5 to 1000.5 along x.
    const double x = 0.01 * nested_representations_deep;
    expect_solid(m, 1.0, {x - 0.5, -0.5, 0.0}, {x + 0.5, 0.5, 1.0}, "the deepest box");
}

TEST(standin_nesting, a_hundred_thousand_nested_mapped_items_convert_through_the_iterator) {
    buffered_logger log;
    const auto elements = iterate(nested_mapped_items(nested_representations_deep), log);
    ASSERT_EQ(elements.size(), 1u);
    EXPECT_EQ(elements.front()->id, 10);
    // Warnings are accepted here; an error is not.
    EXPECT_LT(log.max_severity(), kestrum::logger::error) << log.get_log();
}

} // namespace
} // namespace kestrum::geom::test
