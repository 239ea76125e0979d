// Faces with holes at sizes from 1e-150 to 1e150: the polyhedral kernel cuts them into the same
// triangles at every size, the area growing with the square of the size, and a face it cannot cut
// is reported, never left out in silence.

#include "geometry/kernel/kernel_fixture.h"
#include "geometry/standin/standin_fixture.h"
#include "kestrum/element.h"
#include "kestrum/settings.h"
#include "kestrum/triangulation.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace kestrum::geom::test {
namespace {

// Two products, each a 4 by 4 square with two square holes of side 1, every length multiplied by
// `scale`: #100 a faceted brep of that one face (#110), #200 the face as a profile extruded 1 up.
std::string square_with_two_holes(double scale) {
    std::ostringstream text;
    const auto real = [&](double v) {
        std::ostringstream r;
        r.imbue(std::locale::classic());
        r.precision(17);
        r << std::uppercase << std::scientific << v * scale;
        return r.str();
    };
    const auto point = [&](int id, double x, double y) {
        text << '#' << id << "=IFCCARTESIANPOINT((" << real(x) << ',' << real(y) << ",0.));\n";
    };
    const auto point2d = [&](int id, double x, double y) {
        text << '#' << id << "=IFCCARTESIANPOINT((" << real(x) << ',' << real(y) << "));\n";
    };
    const double outline[4][2] = {{0, 0}, {4, 0}, {4, 4}, {0, 4}};
    const double holes[2][4][2] = {{{1, 1}, {1, 2}, {2, 2}, {2, 1}}, {{2.5, 2.5}, {2.5, 3.5}, {3.5, 3.5}, {3.5, 2.5}}};
    text << "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION((''),'2;1');\nFILE_NAME('','',(''),(''),'','','');\n"
            "FILE_SCHEMA(('IFC4X3_ADD2'));\nENDSEC;\nDATA;\n"
            "#1=IFCCARTESIANPOINT((0.,0.,0.));\n#2=IFCDIRECTION((0.,0.,1.));\n#3=IFCAXIS2PLACEMENT3D(#1,$,$);\n"
            "#4=IFCGEOMETRICREPRESENTATIONCONTEXT($,'Model',3,1.E-5,#3,$);\n#5=IFCLOCALPLACEMENT($,#3);\n"
            "#100=IFCBUILDINGELEMENTPROXY('0aaaaaaaaaaaaaaaaaa100',$,$,$,$,#5,#101,$,$);\n"
            "#101=IFCPRODUCTDEFINITIONSHAPE($,$,(#102));\n#102=IFCSHAPEREPRESENTATION(#4,'Body','Brep',(#103));\n"
            "#103=IFCFACETEDBREP(#104);\n#104=IFCCLOSEDSHELL((#110));\n"
            "#110=IFCFACE((IFCFACEOUTERBOUND(IFCPOLYLOOP((#111,#112,#113,#114)),.T.),"
            "IFCFACEBOUND(IFCPOLYLOOP((#121,#122,#123,#124)),.T.),IFCFACEBOUND(IFCPOLYLOOP((#131,#132,#133,#134)),.T.)));\n";
    for (int k = 0; k < 4; ++k) {
        point(111 + k, outline[k][0], outline[k][1]);
        point(121 + k, holes[0][k][0], holes[0][k][1]);
        point(131 + k, holes[1][k][0], holes[1][k][1]);
    }
    text << "#200=IFCBUILDINGELEMENTPROXY('0aaaaaaaaaaaaaaaaaa200',$,$,$,$,#5,#201,$,$);\n"
            "#201=IFCPRODUCTDEFINITIONSHAPE($,$,(#202));\n#202=IFCSHAPEREPRESENTATION(#4,'Body','SweptSolid',(#203));\n"
            "#203=IFCEXTRUDEDAREASOLID(#204,$,#2,"
         << real(1.0)
         << ");\n#204=IFCARBITRARYPROFILEDEFWITHVOIDS(.AREA.,$,#210,(#220,#230));\n"
            "#210=IFCPOLYLINE((#211,#212,#213,#214,#211));\n#220=IFCPOLYLINE((#221,#222,#223,#224,#221));\n"
            "#230=IFCPOLYLINE((#231,#232,#233,#234,#231));\n";
    for (int k = 0; k < 4; ++k) {
        point2d(211 + k, outline[k][0], outline[k][1]);
        point2d(221 + k, holes[0][k][0], holes[0][k][1]);
        point2d(231 + k, holes[1][k][0], holes[1][k][1]);
    }
    text << "ENDSEC;\nEND-ISO-10303-21;\n";
    return text.str();
}

struct cut {
    std::size_t triangles = 0;
    // The triangles' area divided by the square of the scale: measured on the corners brought
    // back to the unit scale, as their own area would underflow or overflow.
    double area = 0.0;
};

std::map<int, cut> cuts_by_product(const std::vector<std::unique_ptr<element>>& elements, double scale) {
    std::map<int, cut> out;
    for (const auto& e : elements) {
        const triangulation& t = *dynamic_cast<const triangulation_element&>(*e).geometry;
        cut& c = out[e->id];
        const auto corner = [&](int v) -> Eigen::Vector3d {
            const auto i = static_cast<std::size_t>(v);
            return Eigen::Vector3d(t.verts[3 * i], t.verts[3 * i + 1], t.verts[3 * i + 2]) / scale;
        };
        for (std::size_t k = 0; k + 2 < t.triangles.size(); k += 3) {
            const Eigen::Vector3d a = corner(t.triangles[k]);
            c.area += (corner(t.triangles[k + 1]) - a).cross(corner(t.triangles[k + 2]) - a).norm() / 2.0;
            ++c.triangles;
        }
    }
    return out;
}

TEST(standin_face_scales, faces_with_holes_are_cut_alike_at_every_scale) {
    // The face: 16 less 2 holes of 1; the solid: that twice, the outline's 16 sides and the holes' 8.
    const std::map<int, double> areas{{100, 14.0}, {200, 2 * 14.0 + 16.0 + 8.0}};
    std::map<int, std::size_t> triangles_at_unit_scale;
    for (const double scale : {1.0, 1e-150, 1e-30, 1e30, 1e150}) {
        geom::settings s;
        s.get<settings_detail::Precision>().value = 1e-5 * scale;
        buffered_logger log;
        const auto elements = iterate(square_with_two_holes(scale), log, s);
        EXPECT_LT(log.max_severity(), kestrum::logger::error) << "scale " << scale << "\n" << log.get_log();
        const auto cuts = cuts_by_product(elements, scale);
        ASSERT_EQ(cuts.size(), 2u) << "scale " << scale;
        for (const auto& [product, c] : cuts) {
            EXPECT_NEAR(c.area, areas.at(product), 1e-9 * areas.at(product)) << "#" << product << " scale " << scale;
            if (scale == 1.0) {
                triangles_at_unit_scale[product] = c.triangles;
            }
            EXPECT_EQ(c.triangles, triangles_at_unit_scale.at(product)) << "#" << product << " scale " << scale;
        }
    }
}

TEST(standin_face_scales, a_face_smaller_than_the_precision_is_reported_by_its_item) {
    buffered_logger log;
    const auto elements = iterate(square_with_two_holes(1e-150), log);
    std::vector<std::string> brep_errors;
    for (const auto& m : messages(log)) {
        if (m.instance.find("#103=") != std::string::npos) {
            brep_errors.push_back(m.code + " " + m.text);
        }
    }
    EXPECT_EQ(brep_errors, std::vector<std::string>{"GEO027 {0aaaaaaaaaaaaaaaaaa100} No face of the item can be triangulated"})
        << log.get_log();
    EXPECT_EQ(log.max_severity(), kestrum::logger::error);
    for (const auto& e : elements) {
        EXPECT_NE(e->id, 100) << "the brep gave an element";
    }
}

} // namespace
} // namespace kestrum::geom::test
