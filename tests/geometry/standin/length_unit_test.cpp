// The project's length unit: the stand-in mapping gives every length in metres and sets LengthUnit
// to the size of the file's unit, so a millimetre model meshes like the same model in metres.

#include "geometry/standin/hand_made_model.h"
#include "geometry/standin/standin_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrum::geom::test {
namespace {

// The hand-made model with a project whose unit assignment holds `units` (instances from #902 on).
std::string with_units(std::string model, const std::string& units) {
    return replaced(std::move(model), "ENDSEC;\nEND-ISO-10303-21;",
                    "#900=IFCPROJECT('0aaaaaaaaaaaaaaaaaaaa9',$,$,$,$,$,$,$,#901);\n#901=IFCUNITASSIGNMENT((#902));\n" +
                        units + "\nENDSEC;\nEND-ISO-10303-21;");
}

const char* const millimetre = "#902=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.);";

TEST(standin_length_unit, the_mapping_sets_the_size_of_the_project_length_unit) {
    struct unit_case {
        const char* what;
        std::string model;
        double length_unit;
    };
    const std::vector<unit_case> cases = {
        {"no project", hand_made_model, 1.0},
        {"metre", with_units(hand_made_model, "#902=IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.);"), 1.0},
        {"millimetre", with_units(hand_made_model, millimetre), 0.001},
        {"foot", with_units(hand_made_model,
                            "#902=IFCCONVERSIONBASEDUNIT(#903,.LENGTHUNIT.,'FOOT',#904);\n"
                            "#903=IFCDIMENSIONALEXPONENTS(1,0,0,0,0,0,0);\n"
                            "#904=IFCMEASUREWITHUNIT(IFCLENGTHMEASURE(0.3048),#905);\n"
                            "#905=IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.);"),
         0.3048},
    };
    for (const auto& c : cases) {
        standin_model s(c.model);
        ASSERT_TRUE(s.mapping->settings_.get<settings_detail::LengthUnit>().value) << c.what;
        EXPECT_DOUBLE_EQ(*s.mapping->settings_.get<settings_detail::LengthUnit>().value, c.length_unit) << c.what;
        EXPECT_TRUE(s.log.get_log().empty()) << c.what << "\n" << s.log.get_log();
    }
}

TEST(standin_length_unit, a_millimetre_cylinder_meshes_like_the_same_cylinder_in_metres) {
    // The coloured cylinder of radius 2 about (1, 0), 5 high, once in metres and once in millimetres.
    const std::string in_millimetres = with_units(
        replaced(replaced(replaced(hand_made_model, "#203=IFCEXTRUDEDAREASOLID(#204,$,#2,5.);",
                                   "#203=IFCEXTRUDEDAREASOLID(#204,$,#2,5000.);"),
                          "#204=IFCCIRCLEPROFILEDEF(.AREA.,$,#205,2.);", "#204=IFCCIRCLEPROFILEDEF(.AREA.,$,#205,2000.);"),
                 "#206=IFCCARTESIANPOINT((1.,0.));", "#206=IFCCARTESIANPOINT((1000.,0.));"),
        millimetre);
    standin_model metres(hand_made_model);
    standin_model millimetres(in_millimetres);
    const mesh_measures expected = measure(*metres.mesh(metres.convert(metres.instance(200), metres.instance(202))));
    const mesh_measures m =
        measure(*millimetres.mesh(millimetres.convert(millimetres.instance(200), millimetres.instance(202))));
    EXPECT_EQ(m.triangles, expected.triangles);
    expect_solid(m, expected.volume, expected.lo, expected.hi, "the millimetre cylinder");
    expect_box(m, {-1.0, -2.0, 0.0}, {3.0, 2.0, 5.0}, "the millimetre cylinder");
}

} // namespace
} // namespace kestrum::geom::test
