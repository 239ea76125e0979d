// The iterator over a lazily read model with a representation whose text cannot be parsed, under a
// mapping that reads the representation only when it maps it: that record fails and is logged, on
// workers as on one thread, and the other records still arrive. (The failure's message cannot show
// the representation's text; it names the representation by number and type instead.)

#include "kestrum/iterator.h"

#include "geometry/conversion/element_values.h"
#include "geometry/conversion/scene.h"
#include "support/temp_directory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kestrum::geom::test {
namespace {

// Walls #1 to #3, each with its representation #1000 + i; that of #2 is damaged.
const std::string walls_with_a_damaged_representation =
    "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION((''),'2;1');\nFILE_NAME('','',(''),(''),'','','');\n"
    "FILE_SCHEMA(('KESTRUM_BUILDING_TEST'));\nENDSEC;\nDATA;\n"
    "#9000=IFCGEOMETRICREPRESENTATIONCONTEXT('Model');\n"
    "#1=IFCWALL('0000000000000000000001','wall');\n#1001=IFCSHAPEREPRESENTATION('Body',#9000);\n"
    "#2=IFCWALL('0000000000000000000002','wall');\n#1002=IFCSHAPEREPRESENTATION(1x2,#9000);\n"
    "#3=IFCWALL('0000000000000000000003','wall');\n#1003=IFCSHAPEREPRESENTATION('Body',#9000);\n"
    "ENDSEC;\nEND-ISO-10303-21;\n";

TEST(iterator_lazy_damage_concurrency, a_representation_that_cannot_be_loaded_fails_its_record_alone) {
    const kestrum::test::temp_directory folder;
    const std::string path = folder.write("walls.ifc", walls_with_a_damaged_representation).string();
    for (const int threads : {1, 2, 8}) {
        scene sc{uninitialized_tag{}};
        sc.file.lazy_indexing = true;
        ASSERT_TRUE(sc.file.initialize(path, filetype::spf, true));
        ASSERT_TRUE(sc.file.lazy_indexing);
        for (int i = 1; i <= 3; ++i) {
            sc.plan.items[i] = product_at(translation(i, 0, 0));
            sc.plan.items[1000 + i] = [box = unit_box()](const express::base& representation) {
                express::entity(representation).get("RepresentationIdentifier");
                return box(representation);
            };
            sc.plan.tasks.push_back({1000 + i, {i}});
        }
        const auto it = sc.make_iterator(threads);
        std::vector<int> converted;
        EXPECT_NO_THROW(converted = ids(drain(*it))) << threads << " threads";
        std::sort(converted.begin(), converted.end());
        EXPECT_EQ(converted, (std::vector<int>{1, 3})) << threads << " threads";
        const std::vector<std::string> failed = texts(sc.log, threads == 1 ? "GEO060" : "GEO052");
        const std::string failure = "token 1x2 at offset " +
                                    std::to_string(walls_with_a_damaged_representation.find("1x2")) +
                                    " invalid valid token";
        EXPECT_EQ(failed, std::vector<std::string>{threads == 1 ? failure
                                                                : "Exception '" + failure +
                                                                      "' occurred while iterator was creating a shape: "})
            << threads << " threads";
        for (const auto& m : messages(sc.log)) {
            if (m.code == "GEO052") {
                EXPECT_EQ(m.instance, "#1002=IfcShapeRepresentation, whose text could not be written: " + failure);
            }
        }
    }
}

} // namespace
} // namespace kestrum::geom::test
