/*
 * Builds the elements that carry one product's identity, placement and geometry. The base class
 * derives a unique id from type, global id and context, and the derived classes add native,
 * serialized or triangulated geometry. The latter two are made from an existing native element by
 * copying its base part and deriving new geometry from its payload. For triangulations the
 * placement is then adjusted, so that an offset recorded with the vertices is made up for in the
 * matrix.
 */
#include "kestrum/element.h"

#include "kestrum/global_id.h"
#include "kestrum/logger.h"
#include "kestrum/native.h"
#include "kestrum/serialization.h"
#include "kestrum/taxonomy.h"
#include "kestrum/triangulation.h"

namespace kestrum::geom {

namespace {

// A project without a context gets "project"; other types get "product-" and the formatted global
// id. A context "Floor Plan" adds "-floor-plan", since blanks become hyphens and capitals are
// lowered.
std::string unique_id_of(const std::string& type, const std::string& guid, const std::string& context) {
    std::string id;
    if (type == "IfcProject") {
        id = "project";
    } else {
        id = "product-";
        // A global id that cannot be read must not prevent the element from being built. The id
        // then starts with "product-product", which several such elements can share, so it is not
        // unique in that case.
        try {
            id += global_id(guid, logger::root()).formatted();
        } catch (const std::exception& e) {
            id += "product";
            logger::root().message(logger::error, "GEO", 39, e, express::base());
        }
    }
    if (!context.empty()) {
        id += '-';
        // ASCII rules: a Turkish process locale must not turn "Item" into "ıtem".
        for (const char c : context) {
            id += c == ' ' ? '-' : (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        }
    }
    return id;
}

} // namespace

element::element(const geom::settings& s, int product_id, int parent, const std::string& product_name,
                 const std::string& product_type, const std::string& global_id_text, const std::string& context_name,
                 const std::shared_ptr<taxonomy::matrix4>& placement, const express::entity& product_handle)
    : id(product_id),
      parent_id(parent),
      name(product_name),
      type(product_type),
      guid(global_id_text),
      context(context_name),
      unique_id(unique_id_of(product_type, global_id_text, context_name)),
      transformation(s, placement),
      product(product_handle) {}

element::~element() = default;

void element::set_transformation(const std::shared_ptr<taxonomy::matrix4>& m) {
    transformation = geom::transformation(transformation.settings, m);
}

native_element::native_element(const geom::settings& s, int product_id, int parent, const std::string& product_name,
                               const std::string& product_type, const std::string& global_id_text,
                               const std::string& context_name, const std::shared_ptr<taxonomy::matrix4>& placement,
                               const express::entity& product_handle, std::shared_ptr<native> payload)
    : element(s, product_id, parent, product_name, product_type, global_id_text, context_name, placement,
              product_handle),
      geometry(std::move(payload)) {}

serialized_element::serialized_element(const native_element& e)
    : element(e), geometry(std::make_shared<serialization>(*e.geometry)) {}

triangulation_element::triangulation_element(const native_element& e)
    : triangulation_element(e, std::make_shared<triangulation>(*e.geometry)) {}

// The base copy brings the placement of e unchanged, and it is replaced once the triangulation's
// offset is known. The other constructor delegates here, so both apply the same correction.
triangulation_element::triangulation_element(const element& e, const std::shared_ptr<triangulation>& t)
    : element(e), geometry(t) {
    set_transformation(apply_vertex_rebase(e.transformation, *t));
}

std::shared_ptr<taxonomy::matrix4> triangulation_element::apply_vertex_rebase(const geom::transformation& tr,
                                                                              const triangulation& t) {
    // Without an offset the same matrix object is handed on, and a null one stays null.
    if (t.offset[0] == 0.0 && t.offset[1] == 0.0 && t.offset[2] == 0.0) {
        return tr.matrix;
    }
    using namespace settings_detail;
    // The offset is in the units of the vertices: file units when units are converted back.
    const double f = t.settings.get<ConvertBackUnits>().get() ? t.settings.get<LengthUnit>().get() : 1.0;
    Eigen::Matrix4d m = tr.matrix ? tr.matrix->ccomponents() : taxonomy::eigen_defaults<Eigen::Matrix4d>();
    const Eigen::Vector3d offset(t.offset[0], t.offset[1], t.offset[2]);
    // R(v + offset) + t equals Rv + (R offset + t), so the offset is rotated before it joins the
    // translation. With units converted back and a length unit of 0.001, an offset of 100 along x
    // counts as 0.1; under an unrotated placement at x = 5 the new translation is 5.1.
    m.block<3, 1>(0, 3) = m.block<3, 3>(0, 0) * (f * offset) + m.block<3, 1>(0, 3);
    return taxonomy::make<taxonomy::matrix4>(m);
}

} // namespace kestrum::geom
