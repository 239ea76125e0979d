#pragma once

// A small IFC4X3_ADD2 model for the stand-in tests, and the edit that makes variants of it.

#include <stdexcept>
#include <string>

namespace kestrum::geom::test {

// The model text with its first `from` replaced by `to`; a model without `from` is a mistake in the
// test and throws std::logic_error.
inline std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    if (at == std::string::npos) {
        throw std::logic_error("the model has no " + from);
    }
    return text.replace(at, from.size(), to);
}

// A model of IFC4X3_ADD2 whose products #100, #200, #300 and #400 each have one Body
// representation:
// #100 an L-shaped outline (indexed curve) with a square hole (polyline), extruded 3 up, under a
//      product turned 90 degrees about z and moved to (10, 20, 30);
// #200 a circle of radius 2 centred at (1, 0), extruded 5 up;
// #300 a unit box mapped with the origin (0, 0, 1) and the scales 2, 3, 4 about (5, 0, 0);
// #400 a faceted L-shaped prism 1 high, with concave top and bottom faces.
// #100 stands in the storey #500 and is voided by the opening #600; the circle is coloured.
inline const char* const hand_made_model = R"(ISO-10303-21;
HEADER;
FILE_DESCRIPTION((''),'2;1');
FILE_NAME('','',(''),(''),'','','');
FILE_SCHEMA(('IFC4X3_ADD2'));
ENDSEC;
DATA;
#1=IFCCARTESIANPOINT((0.,0.,0.));
#2=IFCDIRECTION((0.,0.,1.));
#3=IFCAXIS2PLACEMENT3D(#1,$,$);
#4=IFCGEOMETRICREPRESENTATIONCONTEXT($,'Model',3,1.E-5,#3,$);
#10=IFCLOCALPLACEMENT($,#3);
#100=IFCBUILDINGELEMENTPROXY('0aaaaaaaaaaaaaaaaaaaa1',$,'L',$,$,#101,#102,$,$);
#101=IFCLOCALPLACEMENT($,#103);
#102=IFCPRODUCTDEFINITIONSHAPE($,$,(#104));
#103=IFCAXIS2PLACEMENT3D(#105,#2,#106);
#104=IFCSHAPEREPRESENTATION(#4,'Body','SweptSolid',(#107));
#105=IFCCARTESIANPOINT((10.,20.,30.));
#106=IFCDIRECTION((0.,1.,0.));
#107=IFCEXTRUDEDAREASOLID(#108,#3,#2,3.);
#108=IFCARBITRARYPROFILEDEFWITHVOIDS(.AREA.,$,#109,(#111));
#109=IFCINDEXEDPOLYCURVE(#110,(IFCLINEINDEX((1,2,3,4,5,6,1))),$);
#110=IFCCARTESIANPOINTLIST2D(((0.,0.),(4.,0.),(4.,1.),(1.,1.),(1.,3.),(0.,3.)),$);
#111=IFCPOLYLINE((#112,#113,#114,#115,#112));
#112=IFCCARTESIANPOINT((0.25,1.5));
#113=IFCCARTESIANPOINT((0.75,1.5));
#114=IFCCARTESIANPOINT((0.75,2.5));
#115=IFCCARTESIANPOINT((0.25,2.5));
#200=IFCBUILDINGELEMENTPROXY('0aaaaaaaaaaaaaaaaaaaa2',$,'Circle',$,$,#10,#201,$,$);
#201=IFCPRODUCTDEFINITIONSHAPE($,$,(#202));
#202=IFCSHAPEREPRESENTATION(#4,'Body','SweptSolid',(#203));
#203=IFCEXTRUDEDAREASOLID(#204,$,#2,5.);
#204=IFCCIRCLEPROFILEDEF(.AREA.,$,#205,2.);
#205=IFCAXIS2PLACEMENT2D(#206,$);
#206=IFCCARTESIANPOINT((1.,0.));
#300=IFCBUILDINGELEMENTPROXY('0aaaaaaaaaaaaaaaaaaaa3',$,'Mapped',$,$,#10,#301,$,$);
#301=IFCPRODUCTDEFINITIONSHAPE($,$,(#302));
#302=IFCSHAPEREPRESENTATION(#4,'Body','MappedRepresentation',(#303));
#303=IFCMAPPEDITEM(#304,#305);
#304=IFCREPRESENTATIONMAP(#306,#307);
#305=IFCCARTESIANTRANSFORMATIONOPERATOR3DNONUNIFORM($,$,#308,2.,$,3.,4.);
#306=IFCAXIS2PLACEMENT3D(#309,$,$);
#307=IFCSHAPEREPRESENTATION(#4,'Body','SweptSolid',(#310));
#308=IFCCARTESIANPOINT((5.,0.,0.));
#309=IFCCARTESIANPOINT((0.,0.,1.));
#310=IFCEXTRUDEDAREASOLID(#311,$,#2,1.);
#311=IFCRECTANGLEPROFILEDEF(.AREA.,$,$,1.,1.);
#400=IFCBUILDINGELEMENTPROXY('0aaaaaaaaaaaaaaaaaaaa4',$,'Brep',$,$,#10,#401,$,$);
#401=IFCPRODUCTDEFINITIONSHAPE($,$,(#402));
#402=IFCSHAPEREPRESENTATION(#4,'Body','Brep',(#403));
#403=IFCFACETEDBREP(#404);
#404=IFCCLOSEDSHELL((#410,#411,#412,#413,#414,#415,#416,#417));
#421=IFCCARTESIANPOINT((0.,0.,0.));
#422=IFCCARTESIANPOINT((4.,0.,0.));
#423=IFCCARTESIANPOINT((4.,1.,0.));
#424=IFCCARTESIANPOINT((1.,1.,0.));
#425=IFCCARTESIANPOINT((1.,3.,0.));
#426=IFCCARTESIANPOINT((0.,3.,0.));
#431=IFCCARTESIANPOINT((0.,0.,1.));
#432=IFCCARTESIANPOINT((4.,0.,1.));
#433=IFCCARTESIANPOINT((4.,1.,1.));
#434=IFCCARTESIANPOINT((1.,1.,1.));
#435=IFCCARTESIANPOINT((1.,3.,1.));
#436=IFCCARTESIANPOINT((0.,3.,1.));
#410=IFCFACE((IFCFACEOUTERBOUND(IFCPOLYLOOP((#421,#426,#425,#424,#423,#422)),.T.)));
#411=IFCFACE((IFCFACEOUTERBOUND(IFCPOLYLOOP((#431,#432,#433,#434,#435,#436)),.T.)));
#412=IFCFACE((IFCFACEOUTERBOUND(IFCPOLYLOOP((#421,#422,#432,#431)),.T.)));
#413=IFCFACE((IFCFACEOUTERBOUND(IFCPOLYLOOP((#422,#423,#433,#432)),.T.)));
#414=IFCFACE((IFCFACEOUTERBOUND(IFCPOLYLOOP((#423,#424,#434,#433)),.T.)));
#415=IFCFACE((IFCFACEOUTERBOUND(IFCPOLYLOOP((#424,#425,#435,#434)),.T.)));
#416=IFCFACE((IFCFACEOUTERBOUND(IFCPOLYLOOP((#425,#426,#436,#435)),.T.)));
#417=IFCFACE((IFCFACEBOUND(IFCPOLYLOOP((#421,#426,#436,#431)),.F.)));
#500=IFCBUILDINGSTOREY('0aaaaaaaaaaaaaaaaaaaa5',$,'Storey',$,$,#10,$,$,$,$);
#501=IFCRELCONTAINEDINSPATIALSTRUCTURE('0aaaaaaaaaaaaaaaaaaaa6',$,$,$,(#400,#100),#500);
#600=IFCOPENINGELEMENT('0aaaaaaaaaaaaaaaaaaaa7',$,$,$,$,#101,#601,$,$);
#601=IFCPRODUCTDEFINITIONSHAPE($,$,(#602));
#602=IFCSHAPEREPRESENTATION(#4,'Body','SweptSolid',(#603));
#603=IFCEXTRUDEDAREASOLID(#311,$,#2,1.);
#604=IFCRELVOIDSELEMENT('0aaaaaaaaaaaaaaaaaaaa8',$,$,$,#100,#600);
#700=IFCSTYLEDITEM(#203,(#701),$);
#701=IFCSURFACESTYLE('Blue',.BOTH.,(#702));
#702=IFCSURFACESTYLERENDERING(#703,0.25,$,$,$,$,$,$,.NOTDEFINED.);
#703=IFCCOLOURRGB($,0.2,0.4,0.6);
ENDSEC;
END-ISO-10303-21;
)";

} // namespace kestrum::geom::test
