/*
 * Gives each conversion option a class of its own, so code asks for an option by type and a wrong
 * name fails to compile. Two macros generate the classes on top of SettingBase, which keeps the
 * host's value and resolves reads to that value, the class default or an exception. The tuple
 * all_settings lists the classes again and fixes their order, and class settings wraps one such
 * tuple. A read takes two steps: settings::get<T>() finds the option object, then its own get()
 * yields the value. A new option therefore needs both a macro line and a tuple entry.
 */
#pragma once

#include <boost/optional.hpp>

#include <cstddef>
#include <iosfwd>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

namespace kestrum::geom::settings_detail {

// The enumerators are unscoped, so they can be passed as bare fallbacks such as TRIANGULATED in
// the setting list below. The values are written out, so an integer cast to or from them keeps its
// meaning if the list is reordered.
enum IteratorOutputOptions : int { TRIANGULATED = 0, NATIVE = 1, SERIALIZED = 2 };
// The default of the OutputDimensionality setting is SURFACES_AND_SOLIDS, which is 1. A
// zero-initialised variable of this type holds CURVES instead, so it does not stand for the
// default.
enum OutputDimensionalityTypes : int { CURVES = 0, SURFACES_AND_SOLIDS = 1, CURVES_SURFACES_AND_SOLIDS = 2 };
// Enumerators of all three enumerations share the namespace settings_detail, so a new name must be
// unique across them and must not match a setting class either.
enum TriangulationMethod : int { TRIANGLE_MESH = 0, POLYHEDRON_WITHOUT_HOLES = 1, POLYHEDRON_WITH_HOLES = 2 };

// Enumeration names are matched without regard to case (ASCII letters only, whatever the global
// locale); an unknown name sets failbit and leaves the value unchanged.
std::istream& operator>>(std::istream& in, IteratorOutputOptions& out);
// An enumeration needs its own overload because the standard extraction into int& does not bind to
// it. Living in the enumeration's namespace, the overload is found by argument-dependent lookup
// from any caller.
std::istream& operator>>(std::istream& in, OutputDimensionalityTypes& out);
// As a failed read keeps the old value, callers must test the stream and initialise the variable
// first; otherwise an unknown name passes for whatever was there before.
std::istream& operator>>(std::istream& in, TriangulationMethod& out);

using int_set = std::set<int>;
using string_set = std::set<std::string>;
using string_list = std::vector<std::string>;
using double_list = std::vector<double>;

// The noreturn mark matters to SettingBase::get(): for a setting without default this call is the
// last statement, and no value of type T is returned after it. A definition must therefore leave
// by throwing.
[[noreturn]] void throw_not_set(const char* name);

// One conversion option. `value` is empty until the host sets it; `get` falls back on the class's
// default, and a setting without one refuses to be read unset. Copying and assigning follow the
// optional: an unset setting assigned over a set one leaves the target unset.
template <class Derived, class T, bool HasDefault>
struct SettingBase {
    using value_type = T;
    // Lets generic code that walks the tuple find out at compile time whether get() on an unset
    // setting can succeed: true for LengthUnit, false for PlaneUnit.
    static constexpr bool has_default = HasDefault;

    // Keeps "unset" apart from "set to the default". An unset LengthUnit and one set to 1.0 both
    // read as 1.0 through get(), but only the second has a value here. Assignment is direct and
    // checks no range.
    boost::optional<T> value;

    // Returns a copy, so a container setting is copied on each call; keep the result in a local
    // when it is read repeatedly. Falling back on the default does not store it: `value` stays
    // empty after the read.
    T get() const {
        // Tests whether a value is present, not what it is. With WeldVertices set to false, the
        // optional is engaged, so get() returns false and not the default true.
        if (value) {
            return *value;
        }
        // Must be `if constexpr`: classes without a default have no default_value() member, and an
        // ordinary `if` would still compile the call and fail for them. Derived is complete by the
        // time this body is instantiated, although it is not when the base class is.
        if constexpr (HasDefault) {
            return Derived::default_value();
        } else {
            // Reached only when the setting is unset and has no default; an unset PlaneUnit passes
            // "plane-unit". Readers of such a setting either test `value` first or must be ready
            // for the exception.
            throw_not_set(Derived::name);
        }
    }
};

// The class hands itself to SettingBase as Derived, which is how the base reaches `name`. The
// preprocessor splits arguments at commas outside parentheses, so a type with a comma in its
// template arguments needs an alias first. The expansion ends with its own semicolon.
#define KESTRUM_SETTING(cls, type, text)                                                               \
    struct cls : SettingBase<cls, type, false> {                                                        \
        static constexpr const char* name = text;                                                      \
    };
// The fallback is pasted after `return`, so `{}` becomes `return {};` and gives an empty string or
// container: an unset ContextIds reads as an empty set. A braced fallback with several elements
// would be split at its commas into extra macro arguments.
#define KESTRUM_SETTING_DEFAULT(cls, type, text, fallback)                                             \
    struct cls : SettingBase<cls, type, true> {                                                         \
        static constexpr const char* name = text;                                                      \
        static type default_value() { return fallback; }                                               \
    };

// Settings that these libraries read have the default their readers need ("on only when set to
// true" is a false default). Numbers that a reader uses only when they are set, and numbers only
// plug-ins read, have none: their readers test `value`.
KESTRUM_SETTING_DEFAULT(MesherLinearDeflection, double, "mesher-linear-deflection", 0.001)
KESTRUM_SETTING_DEFAULT(MesherAngularDeflection, double, "mesher-angular-deflection", 0.5)
KESTRUM_SETTING_DEFAULT(ReorientShells, bool, "reorient-shells", false)
KESTRUM_SETTING_DEFAULT(LoftUseRuledSurfaces, bool, "loft-use-ruled-surfaces", false)
KESTRUM_SETTING_DEFAULT(LengthUnit, double, "length-unit", 1.0)
KESTRUM_SETTING(PlaneUnit, double, "plane-unit")
KESTRUM_SETTING_DEFAULT(Precision, double, "precision", 0.00001)
KESTRUM_SETTING_DEFAULT(OutputDimensionality, OutputDimensionalityTypes, "output-dimensionality", SURFACES_AND_SOLIDS)
KESTRUM_SETTING_DEFAULT(LayersetFirst, bool, "layerset-first", false)
KESTRUM_SETTING_DEFAULT(DisableBooleanResult, bool, "disable-boolean-result", false)
KESTRUM_SETTING_DEFAULT(NoWireIntersectionCheck, bool, "no-wire-intersection-check", false)
KESTRUM_SETTING(NoWireIntersectionTolerance, double, "no-wire-intersection-tolerance")
KESTRUM_SETTING(PrecisionFactor, double, "precision-factor")
KESTRUM_SETTING_DEFAULT(DebugBooleanOperations, bool, "debug-boolean-operations", false)
KESTRUM_SETTING_DEFAULT(BooleanAttempt2d, bool, "boolean-attempt2d", false)
KESTRUM_SETTING_DEFAULT(SurfaceColour, bool, "surface-colour", false)
KESTRUM_SETTING_DEFAULT(WeldVertices, bool, "weld-vertices", true)
KESTRUM_SETTING_DEFAULT(UseWorldCoords, bool, "use-world-coords", false)
KESTRUM_SETTING_DEFAULT(UnifyShapes, bool, "unify-shapes", false)
KESTRUM_SETTING_DEFAULT(UseMaterialNames, bool, "use-material-names", false)
KESTRUM_SETTING_DEFAULT(ConvertBackUnits, bool, "convert-back-units", false)
KESTRUM_SETTING_DEFAULT(ContextIds, int_set, "context-ids", {})
KESTRUM_SETTING_DEFAULT(ContextTypes, string_set, "context-types", {})
KESTRUM_SETTING_DEFAULT(ContextIdentifiers, string_set, "context-identifiers", {})
KESTRUM_SETTING_DEFAULT(ContextPriorities, string_list, "context-priorities", {})
KESTRUM_SETTING_DEFAULT(IteratorOutput, IteratorOutputOptions, "iterator-output", TRIANGULATED)
KESTRUM_SETTING_DEFAULT(DisableOpeningSubtractions, bool, "disable-opening-subtractions", false)
KESTRUM_SETTING(MaxVoidsPerElement, int, "max-voids-per-element")
KESTRUM_SETTING_DEFAULT(ApplyDefaultMaterials, bool, "apply-default-materials", true)
KESTRUM_SETTING_DEFAULT(DontEmitNormals, bool, "dont-emit-normals", false)
KESTRUM_SETTING_DEFAULT(GenerateUvs, bool, "generate-uvs", false)
KESTRUM_SETTING_DEFAULT(ApplyLayerSets, bool, "apply-layer-sets", false)
KESTRUM_SETTING_DEFAULT(UseElementHierarchy, bool, "use-element-hierarchy", false)
KESTRUM_SETTING_DEFAULT(ValidateQuantities, bool, "validate-quantities", false)
KESTRUM_SETTING_DEFAULT(EdgeArrows, bool, "edge-arrows", false)
KESTRUM_SETTING_DEFAULT(BuildingLocalPlacement, bool, "building-local-placement", false)
KESTRUM_SETTING_DEFAULT(SiteLocalPlacement, bool, "site-local-placement", false)
KESTRUM_SETTING(ForceSpaceTransparency, double, "force-space-transparency")
KESTRUM_SETTING(CircleSegments, int, "circle-segments")
KESTRUM_SETTING(CgalSmoothAngleDegrees, double, "cgal-smooth-angle-degrees")
KESTRUM_SETTING(SvgRidgeAngleMinDegrees, double, "svg-ridge-angle-min-degrees")
KESTRUM_SETTING(SvgValleyAngleMinDegrees, double, "svg-valley-angle-min-degrees")
KESTRUM_SETTING_DEFAULT(SvgEmitFlushEdges, bool, "svg-emit-flush-edges", false)
KESTRUM_SETTING_DEFAULT(SvgUseEdgeClassification, bool, "svg-use-edge-classification", false)
KESTRUM_SETTING_DEFAULT(SvgRenderCreaseEdges, bool, "svg-render-crease-edges", false)
KESTRUM_SETTING_DEFAULT(SvgRenderSharpEdges, bool, "svg-render-sharp-edges", false)
KESTRUM_SETTING_DEFAULT(KeepBoundingBoxes, bool, "keep-bounding-boxes", false)
KESTRUM_SETTING_DEFAULT(ComputeCurvature, bool, "compute-curvature", false)
KESTRUM_SETTING_DEFAULT(NoParallelMapping, bool, "no-parallel-mapping", false)
KESTRUM_SETTING_DEFAULT(PermissiveShapeReuse, bool, "permissive-shape-reuse", false)
KESTRUM_SETTING_DEFAULT(ModelOffset, double_list, "model-offset", {})
KESTRUM_SETTING_DEFAULT(ModelRotation, double_list, "model-rotation", {})
KESTRUM_SETTING(VertexRebaseDistance, double, "vertex-rebase-distance")
KESTRUM_SETTING_DEFAULT(TriangulationType, TriangulationMethod, "triangulation-type", TRIANGLE_MESH)
KESTRUM_SETTING_DEFAULT(CgalEmitOriginalEdges, bool, "cgal-emit-original-edges", false)
KESTRUM_SETTING_DEFAULT(OcctNoCleanTriangulation, bool, "occt-no-clean-triangulation", false)
KESTRUM_SETTING_DEFAULT(CacheShapes, bool, "cache-shapes", false)
KESTRUM_SETTING_DEFAULT(DeferProcessingFirstElement, bool, "defer-processing-first-element", false)
KESTRUM_SETTING(MaxOffset, double, "max-offset")
KESTRUM_SETTING(MaxOffsetDeviation, double, "max-offset-deviation")
KESTRUM_SETTING(ApplyOffset, double_list, "apply-offset")
KESTRUM_SETTING_DEFAULT(OffsetApplied, double_list, "offset-applied", {})
KESTRUM_SETTING_DEFAULT(MakeVolume, bool, "make-volume", false)
KESTRUM_SETTING_DEFAULT(UseElementNames, bool, "use-element-names", false)
KESTRUM_SETTING_DEFAULT(UseElementGuids, bool, "use-element-guids", false)
KESTRUM_SETTING_DEFAULT(UseElementStepIds, bool, "use-element-step-ids", false)
KESTRUM_SETTING_DEFAULT(UseElementTypes, bool, "use-element-types", false)
KESTRUM_SETTING_DEFAULT(UseYUp, bool, "use-y-up", false)
KESTRUM_SETTING_DEFAULT(WriteGltfEcef, bool, "write-gltf-ecef", false)
KESTRUM_SETTING(FloatingPointDigits, int, "floating-point-digits")
KESTRUM_SETTING_DEFAULT(BaseUri, std::string, "base-uri", {})
KESTRUM_SETTING_DEFAULT(WktUseSection, bool, "wkt-use-section", false)
KESTRUM_SETTING_DEFAULT(SeparateZUpNode, bool, "separate-z-up-node", false)
KESTRUM_SETTING_DEFAULT(SvgBounds, std::string, "svg-bounds", {})
KESTRUM_SETTING_DEFAULT(SvgScale, std::string, "svg-scale", {})
KESTRUM_SETTING_DEFAULT(SvgCenter, std::string, "svg-center", {})
KESTRUM_SETTING_DEFAULT(SvgSectionRef, std::string, "svg-section-ref", {})
KESTRUM_SETTING_DEFAULT(SvgElevationRef, std::string, "svg-elevation-ref", {})
KESTRUM_SETTING_DEFAULT(SvgElevationRefGuid, std::string, "svg-elevation-ref-guid", {})
KESTRUM_SETTING_DEFAULT(SvgAutoSection, bool, "svg-auto-section", false)
KESTRUM_SETTING_DEFAULT(SvgAutoElevation, bool, "svg-auto-elevation", false)
KESTRUM_SETTING_DEFAULT(SvgDrawStoreyHeights, std::string, "svg-draw-storey-heights", {})
KESTRUM_SETTING(SvgProfileThreshold, int, "svg-profile-threshold")
KESTRUM_SETTING(SvgStoreyHeightLineLength, double, "svg-storey-height-line-length")
KESTRUM_SETTING_DEFAULT(SvgUseNamespace, bool, "svg-use-namespace", false)
KESTRUM_SETTING_DEFAULT(SvgUseHlrPoly, bool, "svg-use-hlr-poly", false)
KESTRUM_SETTING_DEFAULT(SvgUsePrefiltering, bool, "svg-use-prefiltering", false)
KESTRUM_SETTING_DEFAULT(SvgUnifyInputs, bool, "svg-unify-inputs", false)
KESTRUM_SETTING_DEFAULT(SvgSegmentProjection, bool, "svg-segment-projection", false)
KESTRUM_SETTING_DEFAULT(SvgSubtractBefore, std::string, "svg-subtract-before", {})
KESTRUM_SETTING_DEFAULT(SvgPolygonal, bool, "svg-polygonal", false)
KESTRUM_SETTING_DEFAULT(SvgAlwaysProject, bool, "svg-always-project", false)
KESTRUM_SETTING_DEFAULT(SvgWithoutStoreys, bool, "svg-without-storeys", false)
KESTRUM_SETTING_DEFAULT(SvgNoCss, bool, "svg-no-css", false)
KESTRUM_SETTING_DEFAULT(SvgMirrorY, bool, "svg-mirror-y", false)
KESTRUM_SETTING_DEFAULT(SvgMirrorX, bool, "svg-mirror-x", false)
KESTRUM_SETTING_DEFAULT(SvgDoorArcs, bool, "svg-door-arcs", false)
KESTRUM_SETTING(SvgSectionHeight, double, "svg-section-height")
KESTRUM_SETTING_DEFAULT(SvgSectionHeightFromStoreys, bool, "svg-section-height-from-storeys", false)
KESTRUM_SETTING_DEFAULT(SvgPrintSpaceNames, bool, "svg-print-space-names", false)
KESTRUM_SETTING_DEFAULT(SvgPrintSpaceAreas, bool, "svg-print-space-areas", false)
KESTRUM_SETTING_DEFAULT(SvgSpaceNameTransform, std::string, "svg-space-name-transform", {})

#undef KESTRUM_SETTING
#undef KESTRUM_SETTING_DEFAULT

// Every setting, in the order plug-ins rely on.
using all_settings = std::tuple<
    MesherLinearDeflection, MesherAngularDeflection, ReorientShells, LoftUseRuledSurfaces,
    LengthUnit, PlaneUnit, Precision, OutputDimensionality,
    LayersetFirst, DisableBooleanResult, NoWireIntersectionCheck, NoWireIntersectionTolerance,
    PrecisionFactor, DebugBooleanOperations, BooleanAttempt2d, SurfaceColour,
    WeldVertices, UseWorldCoords, UnifyShapes, UseMaterialNames,
    ConvertBackUnits, ContextIds, ContextTypes, ContextIdentifiers,
    ContextPriorities, IteratorOutput, DisableOpeningSubtractions, MaxVoidsPerElement,
    ApplyDefaultMaterials, DontEmitNormals, GenerateUvs, ApplyLayerSets,
    UseElementHierarchy, ValidateQuantities, EdgeArrows, BuildingLocalPlacement,
    SiteLocalPlacement, ForceSpaceTransparency, CircleSegments, CgalSmoothAngleDegrees,
    SvgRidgeAngleMinDegrees, SvgValleyAngleMinDegrees, SvgEmitFlushEdges, SvgUseEdgeClassification,
    SvgRenderCreaseEdges, SvgRenderSharpEdges, KeepBoundingBoxes, ComputeCurvature,
    NoParallelMapping, PermissiveShapeReuse, ModelOffset, ModelRotation,
    VertexRebaseDistance, TriangulationType, CgalEmitOriginalEdges, OcctNoCleanTriangulation,
    CacheShapes, DeferProcessingFirstElement, MaxOffset, MaxOffsetDeviation,
    ApplyOffset, OffsetApplied, MakeVolume, UseElementNames,
    UseElementGuids, UseElementStepIds, UseElementTypes, UseYUp,
    WriteGltfEcef, FloatingPointDigits, BaseUri, WktUseSection,
    SeparateZUpNode, SvgBounds, SvgScale, SvgCenter,
    SvgSectionRef, SvgElevationRef, SvgElevationRefGuid, SvgAutoSection,
    SvgAutoElevation, SvgDrawStoreyHeights, SvgProfileThreshold, SvgStoreyHeightLineLength,
    SvgUseNamespace, SvgUseHlrPoly, SvgUsePrefiltering, SvgUnifyInputs,
    SvgSegmentProjection, SvgSubtractBefore, SvgPolygonal, SvgAlwaysProject,
    SvgWithoutStoreys, SvgNoCss, SvgMirrorY, SvgMirrorX,
    SvgDoorArcs, SvgSectionHeight, SvgSectionHeightFromStoreys, SvgPrintSpaceNames,
    SvgPrintSpaceAreas, SvgSpaceNameTransform>;

} // namespace kestrum::geom::settings_detail

namespace kestrum::geom {

// The conversion options: one object of each setting class, in a fixed order that plug-ins rely on.
// A new settings object has every setting unset.
class settings {
public:
    using storage_t = settings_detail::all_settings;

    // Lookup by type compiles only if T occurs exactly once in the tuple, so an unlisted or doubly
    // listed class is rejected at its first use. The result is the option object, not its value: a
    // host writes get<Precision>().value = 0.0001. The reference is valid as long as this settings
    // object.
    template <class T>
    T& get() { return std::get<T>(data_); }
    // Chosen for a const settings object. Reading still works, because SettingBase::get() is
    // const, but `value` cannot be assigned through the result.
    template <class T>
    const T& get() const { return std::get<T>(data_); }

private:
    // Held by value, so copying a settings object copies every option along with its set or unset
    // state, and later changes to either object do not reach the other. The position of each
    // option is compiled into the code that accesses it, which is why the order matters to
    // separately built plug-ins.
    storage_t data_;
};

// Fails when an entry is added to or removed from the tuple without this number being updated.
// Reordering leaves the count alone, so the assertions after it pin chosen positions as well.
static_assert(std::tuple_size_v<settings::storage_t> == 102);
// Pins the start of the order: nothing may be put in front of this setting, since that would shift
// every index.
static_assert(std::is_same_v<std::tuple_element_t<0, settings::storage_t>, settings_detail::MesherLinearDeflection>);
// The tuple is written four to a row: nine full rows take indices 0 to 35, SiteLocalPlacement is
// 36 and this one 37. Order between the pinned positions is not checked and has to be kept by
// hand.
static_assert(std::is_same_v<std::tuple_element_t<37, settings::storage_t>, settings_detail::ForceSpaceTransparency>);
// Fourteen full rows end at index 55; CacheShapes and DeferProcessingFirstElement take 56 and 57,
// which puts MaxOffset at 58.
static_assert(std::is_same_v<std::tuple_element_t<58, settings::storage_t>, settings_detail::MaxOffset>);
// Together with the pin at 58, this leaves room for exactly one setting between them,
// MaxOffsetDeviation at 59.
static_assert(std::is_same_v<std::tuple_element_t<60, settings::storage_t>, settings_detail::ApplyOffset>);
// The last index is the count minus one. Appending a setting at the end keeps all existing indices
// and needs the count above raised; inserting one earlier moves everything behind it.
static_assert(std::is_same_v<std::tuple_element_t<101, settings::storage_t>, settings_detail::SvgSpaceNameTransform>);

} // namespace kestrum::geom

// Container settings read from one whitespace-delimited token of comma-separated pieces, added to
// what the container already holds. A piece that is not a number throws boost::bad_lexical_cast
// after the pieces before it were added. Declared in std so that `in >> container` finds them by
// argument-dependent lookup wherever a host reads a setting.
template <class Container>
std::istream& istream_helper(std::istream& in, Container& out);

namespace std {
// A set sorts and drops repeats, so "3,1,3" read into an empty set leaves 1 and 3. Clear the
// container first if the new text is to replace the old values.
istream& operator>>(istream& in, set<int>& out);
// Whitespace ends the token before commas are considered, so a name containing a space cannot be
// read as one piece. Repeated names collapse into one entry.
istream& operator>>(istream& in, set<string>& out);
// Unlike the sets, a vector keeps order and repeats: "0,0,5" appends three numbers, and reading it
// twice into the same vector leaves six. That matters for settings such as ModelOffset, where
// position carries meaning.
istream& operator>>(istream& in, vector<double>& out);
} // namespace std
