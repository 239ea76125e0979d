/*
 * Checks how an element derives its unique id, its placement and the copy of that placement in
 * file units, and how triangulated and serialized elements are built from a native one. Tests that
 * need no geometry go through make_element, which fixes the ids and name and attaches no product
 * record. Tests with geometry use the triangulated_element fixture. The tests of unreadable ids
 * read the root logger, which outlives a test, so they must empty it and put its output back.
 */
#include "kestrum/element.h"

#include "kestrum/logger.h"
#include "kestrum/native.h"
#include "kestrum/serialization.h"
#include "kestrum/triangulation.h"

#include "geometry/conversion/default_styles.h"
#include "geometry/conversion/payload_fixture.h"
#include "geometry/conversion/turkish_locale.h"
#include "support/product_schema.h"

#include <gtest/gtest.h>

namespace kestrum::geom {
namespace {

using namespace settings_detail;
using test::quarter_turn_about_z;
using test::translation;

// A readable GlobalId: it decodes to the UUID of zeros that the expected ids below spell out,
// unlike the malformed strings used further down.
const std::string zero_guid = "0000000000000000000000";

// Returns a matrix of its own rather than a view, so the result stays valid when the argument is a
// temporary.
Eigen::Matrix3d linear(const Eigen::Matrix4d& m) { return m.topLeftCorner(3, 3); }

element make_element(const std::string& type, const std::string& guid, const std::string& context,
                     const std::shared_ptr<taxonomy::matrix4>& placement = nullptr, const settings& s = settings()) {
    return element(s, 12, -1, "name", type, guid, context, placement, express::entity());
}

// Collects the root logger's messages in memory for the guard's lifetime.
class root_log_capture {
public:
    // Clearing first keeps messages of earlier tests out of the counts.
    root_log_capture() {
        logger::root().clear();
        logger::root().output_format(logger::in_memory);
    }
    ~root_log_capture() {
        logger::root().output_format(logger::plain);
        logger::root().clear();
    }
};

TEST(element, unique_ids) {
    struct id_case {
        const char* type;
        std::string guid;
        const char* context;
        const char* expected;
    };
    // In the second case the leading 3 gives two set bits and each of the 21 dollar signs six, 2 +
    // 21 * 6 = 128, hence the UUID of all f. A project's id leaves its GlobalId out, so even text
    // that cannot be decoded does no harm there. The type is matched with its case: IFCPROJECT
    // gets an ordinary product id. Contexts are lower-cased, with a hyphen for the space, and an
    // empty one adds no trailing hyphen.
    const std::vector<id_case> cases = {
        {"IfcWall", zero_guid, "Body", "product-00000000-0000-0000-0000-000000000000-body"},
        {"IfcWall", "3$$$$$$$$$$$$$$$$$$$$$", "", "product-ffffffff-ffff-ffff-ffff-ffffffffffff"},
        {"IfcProject", "not read", "Body", "project-body"},
        {"IfcProject", zero_guid, "", "project"},
        {"IfcSlab", zero_guid, "Foot Print", "product-00000000-0000-0000-0000-000000000000-foot-print"},
        {"IFCPROJECT", zero_guid, "", "product-00000000-0000-0000-0000-000000000000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(make_element(c.type, c.guid, c.context).unique_id, c.expected) << c.type << " " << c.context;
    }
}

TEST(element, an_unreadable_global_id_is_logged_once) {
    // Has to exist before the element, since the message is logged while the element is
    // constructed.
    const root_log_capture capture;
    const element e = make_element("IfcWall", "0-00000000000000000000", "Body");
    // The word product takes the place of the UUID, and the context is still appended; the guid
    // field keeps the text as given.
    EXPECT_EQ(e.unique_id, "product-product-body");
    EXPECT_EQ(logger::root().count("GEO039"), 1u);
    EXPECT_EQ(e.guid, "0-00000000000000000000");
}

TEST(element, an_unreadable_global_id_is_logged_as_such) {
    // Plain lines in the root logger's own buffer; dropping both streams afterwards leaves it as
    // the other tests expect it.
    logger::root().clear();
    // The casts choose between the narrow and wide overloads, which a bare nullptr would leave
    // ambiguous.
    logger::root().set_output(static_cast<std::ostream*>(nullptr), static_cast<std::ostream*>(nullptr));
    // Covers an empty string, two that are too short, and one with a hyphen, which is not among
    // the characters of an encoded GlobalId.
    for (const std::string guid : {"", "0", "00000000000000000", "0-00000000000000000000"}) {
        EXPECT_EQ(make_element("IfcWall", guid, "").unique_id, "product-product") << guid;
        const std::string log = logger::root().get_log();
        EXPECT_NE(log.find("[GEO039]"), std::string::npos) << log;
        // Skips the last bracket and the blank after it, so the comparison covers the whole
        // message up to its newline. The clear below gives each string a log of its own.
        EXPECT_EQ(log.substr(log.find_last_of(']') + 2), "Failed to decode GlobalId\n") << guid;
        logger::root().clear();
    }
    logger::root().set_output(static_cast<std::wostream*>(nullptr), static_cast<std::wostream*>(nullptr));
}

TEST(element, contexts_are_lower_cased_whatever_the_global_locale) {
    const test::turkish_global_locale turkish;
    EXPECT_EQ(make_element("IfcProject", zero_guid, "Item").unique_id, "project-item");
}

TEST(element, fields_and_product) {
    auto record = kestrum::test::make_record(kestrum::test::product_schema::get().wall, 42, 3);
    const element e(settings(), 42, 7, "Wall A", "IfcWall", zero_guid, "Body", nullptr, express::entity(record));
    EXPECT_EQ(e.id, 42);
    EXPECT_EQ(e.parent_id, 7);
    EXPECT_EQ(e.name, "Wall A");
    EXPECT_EQ(e.type, "IfcWall");
    EXPECT_EQ(e.context, "Body");
    EXPECT_EQ(e.product.id(), 42u);
    EXPECT_TRUE(e.parents.empty() && e.parents_owned.empty());
    // The test held the only owning pointer, so the handle expires here: an element does not keep
    // its product's record alive.
    record.reset();
    EXPECT_TRUE(e.product.expired());
}

TEST(transformation, a_copy_in_file_units) {
    Eigen::Matrix4d placement = quarter_turn_about_z();
    placement.block<3, 1>(0, 3) = Eigen::Vector3d(1, 2, 3);
    const auto m = taxonomy::make<taxonomy::matrix4>(placement);
    settings s;
    s.get<ConvertBackUnits>().value = true;
    // One file unit is 0.001 kernel units, so the translation (1, 2, 3) becomes (1000, 2000,
    // 3000), while the rotation part must stay exactly the same and the source matrix untouched.
    s.get<LengthUnit>().value = 0.001;
    const transformation converted(s, m);
    EXPECT_EQ(converted.matrix, m);
    ASSERT_NE(converted.file_units_matrix, nullptr);
    EXPECT_TRUE(converted.file_units_matrix->ccomponents().col(3).isApprox(Eigen::Vector4d(1000, 2000, 3000, 1)));
    EXPECT_EQ(linear(converted.file_units_matrix->ccomponents()), linear(placement));
    EXPECT_EQ(m->ccomponents(), placement);

    const auto identity = taxonomy::make<taxonomy::matrix4>();
    EXPECT_TRUE(transformation(s, identity).file_units_matrix->components_);
    EXPECT_EQ(transformation(s, nullptr).file_units_matrix, nullptr);
    // A copy needs both settings: with the length unit left at its default, or with conversion
    // left off, the pointer stays null.
    settings unit;
    unit.get<ConvertBackUnits>().value = true;
    EXPECT_EQ(transformation(unit, m).file_units_matrix, nullptr);
    settings not_converted;
    not_converted.get<LengthUnit>().value = 0.001;
    EXPECT_EQ(transformation(not_converted, m).file_units_matrix, nullptr);
}

TEST(element, set_transformation_recomputes_the_file_units_copy) {
    settings s;
    s.get<ConvertBackUnits>().value = true;
    s.get<LengthUnit>().value = 0.5;
    element e = make_element("IfcWall", zero_guid, "", taxonomy::make<taxonomy::matrix4>(translation(1, 0, 0)), s);
    ASSERT_NE(e.transformation.file_units_matrix, nullptr);
    const auto moved = taxonomy::make<taxonomy::matrix4>(translation(0, 3, 0));
    e.set_transformation(moved);
    EXPECT_EQ(e.transformation.matrix, moved);
    // 3 / 0.5 = 6 along y, and nothing is left of the earlier x translation.
    EXPECT_EQ(e.transformation.file_units_matrix->ccomponents().col(3), Eigen::Vector4d(0, 6, 0, 1));
    e.set_transformation(nullptr);
    EXPECT_EQ(e.transformation.matrix, nullptr);
    EXPECT_EQ(e.transformation.file_units_matrix, nullptr);
    // Clearing the placement leaves the settings in place.
    EXPECT_TRUE(*e.transformation.settings.get<ConvertBackUnits>().value);
}

TEST(element, a_copy_keeps_its_parents_alive) {
    auto parent = std::make_shared<const element>(make_element("IfcBuildingStorey", zero_guid, ""));
    auto child = std::make_unique<element>(make_element("IfcWall", zero_guid, "Body"));
    child->parents = {parent.get()};
    child->parents_owned = {parent};
    const element* parent_address = parent.get();
    // With this pointer and then the child gone, only the copy's parents_owned still holds the
    // parent. The raw pointer in parents would dangle if copying dropped that ownership.
    parent.reset();
    const element copy(*child);
    child.reset();
    ASSERT_EQ(copy.parents.size(), 1u);
    EXPECT_EQ(copy.parents[0], parent_address);
    EXPECT_EQ(copy.parents[0]->type, "IfcBuildingStorey");
    EXPECT_EQ(copy.parents_owned[0].get(), parent_address);
}

// Rebuilds the default styles before each test, because they are set through free functions and so
// outlast a test that changes them.
class triangulated_element : public test::payload_fixture {
protected:
    void SetUp() override {
        payload_fixture::SetUp();
        test::restore_built_in_styles();
    }
};

TEST_F(triangulated_element, apply_vertex_rebase) {
    const auto placement = taxonomy::make<taxonomy::matrix4>(translation(1, 1, 0) * test::quarter_turn_about_z());
    const transformation tr(settings(), placement);
    const std::unique_ptr<triangulation> t(triangulation::empty(settings()));
    // Without an offset the same placement object comes back, not an equal copy, and a null
    // placement stays null.
    EXPECT_EQ(triangulation_element::apply_vertex_rebase(tr, *t), placement);
    EXPECT_EQ(triangulation_element::apply_vertex_rebase(transformation(settings(), nullptr), *t), nullptr);

    t->offset = {10, 0, 0};
    const auto rebased = triangulation_element::apply_vertex_rebase(tr, *t);
    // The offset is applied before the placement: the quarter turn takes (10, 0, 0) to (0, 10, 0),
    // and the translation (1, 1, 0) then gives (1, 11, 0).
    EXPECT_TRUE(rebased->ccomponents().col(3).isApprox(Eigen::Vector4d(1, 11, 0, 1)));
    EXPECT_EQ(linear(rebased->ccomponents()), linear(placement->ccomponents()));
    EXPECT_EQ(rebased->tag, 4);
    // With an offset, a missing placement counts as the identity, so a matrix is made to carry the
    // offset.
    EXPECT_TRUE(triangulation_element::apply_vertex_rebase(transformation(settings(), nullptr), *t)
                    ->ccomponents()
                    .col(3)
                    .isApprox(Eigen::Vector4d(10, 0, 0, 1)));

    // An offset in file units is brought back to the kernel's units.
    settings s;
    s.get<ConvertBackUnits>().value = true;
    s.get<LengthUnit>().value = 0.001;
    const std::unique_ptr<triangulation> millimetres(triangulation::empty(s));
    millimetres->offset = {1000, 0, 0};
    // The units come from the triangulation's settings, as tr has the defaults: 1000 * 0.001 = 1,
    // turned to (0, 1, 0) and moved to (1, 2, 0).
    EXPECT_TRUE(triangulation_element::apply_vertex_rebase(tr, *millimetres)
                    ->ccomponents()
                    .col(3)
                    .isApprox(Eigen::Vector4d(1, 2, 0, 1)));
}

TEST_F(triangulated_element, a_far_product_gets_its_offset_in_the_placement) {
    settings s;
    s.get<VertexRebaseDistance>().value = 1000.0;
    auto n = std::make_shared<native>(payload({result({{0, 0, 0}, {2000, 0, 0}, {0, 0, 0}})}, s));
    const auto placement = taxonomy::make<taxonomy::matrix4>(translation(0, 0, 5));
    const native_element product(s, 12, -1, "wall", "IfcWall", zero_guid, "Body", placement, express::entity(), n);
    const triangulation_element first(product);
    // The x values 0 and 2000 are moved by their middle, 1000, to -1000 and 1000; the placement
    // takes up that 1000, so world positions are unchanged. The repeated corner is stored once.
    EXPECT_EQ(first.geometry->verts, (std::vector<double>{-1000, 0, 0, 1000, 0, 0}));
    EXPECT_TRUE(first.transformation.matrix->ccomponents().col(3).isApprox(Eigen::Vector4d(1000, 0, 5, 1)));
    EXPECT_EQ(first.unique_id, product.unique_id);
    // The native element keeps its own placement; only the triangulated one carries the offset.
    EXPECT_EQ(product.transformation.matrix, placement);

    // A further product of the representation shares the triangulation.
    const native_element other(s, 13, -1, "wall", "IfcWall", zero_guid, "Body",
                               taxonomy::make<taxonomy::matrix4>(translation(0, 7, 0)), express::entity(), n);
    // The offset is read from the shared triangulation and combined with this product's own
    // placement: (0, 7, 0) and (1000, 0, 0) give (1000, 7, 0).
    const triangulation_element second(other, first.geometry);
    EXPECT_EQ(second.geometry, first.geometry);
    EXPECT_TRUE(second.transformation.matrix->ccomponents().col(3).isApprox(Eigen::Vector4d(1000, 7, 0, 1)));
}

TEST_F(triangulated_element, a_serialized_element_copies_the_product) {
    auto n = std::make_shared<native>(payload({unit_triangle()}));
    const native_element product(settings(), 12, 3, "wall", "IfcWall", zero_guid, "Body", nullptr, express::entity(), n);
    const serialized_element serialized(product);
    // Compares the entire text, so a line beyond the three corners would fail the test.
    EXPECT_EQ(serialized.geometry->text, "v 0 0 0\nv 1 0 0\nv 0 1 0\n");
    EXPECT_EQ(serialized.parent_id, 3);
    EXPECT_EQ(serialized.unique_id, product.unique_id);
}

} // namespace
} // namespace kestrum::geom
