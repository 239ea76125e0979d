#pragma once

// What the iterator hands to the host for one product: its identity, its placement, its parents
// and a shared handle to the geometry payload of its representation.

#include "kestrum/express.h"
#include "kestrum/transformation.h"

#include <memory>
#include <string>
#include <vector>

namespace kestrum::geom {

class native;
class serialization;
class triangulation;

class element {
public:
    // Builds the unique id: "project" for the project, else "product-" and the GlobalId as a
    // hyphenated UUID ("product-product" with error GEO039 on the root logger when it cannot be
    // read), then "-" and the context lower-cased with blanks turned into "-".
    element(const geom::settings& s, int id, int parent_id, const std::string& name, const std::string& type,
            const std::string& guid, const std::string& context, const std::shared_ptr<taxonomy::matrix4>& placement,
            const express::entity& product);
    // Shares the placement matrices, the owned parents and the payload.
    element(const element&) = default;
    virtual ~element();

    // A new transformation from the element's settings and `m`.
    void set_transformation(const std::shared_ptr<taxonomy::matrix4>& m);

    int id;
    // -1 when there is none.
    int parent_id;
    std::string name;
    std::string type;
    std::string guid;
    std::string context;
    std::string unique_id;
    geom::transformation transformation;
    // Weak: it does not keep the model alive.
    express::base product;
    // From the outermost inwards; `parents_owned` keeps the same elements alive.
    std::vector<const element*> parents;
    std::vector<std::shared_ptr<const element>> parents_owned;
};

class native_element : public element {
public:
    native_element(const geom::settings& s, int id, int parent_id, const std::string& name, const std::string& type,
                   const std::string& guid, const std::string& context,
                   const std::shared_ptr<taxonomy::matrix4>& placement, const express::entity& product,
                   std::shared_ptr<native> geometry);

    std::shared_ptr<native> geometry;
};

class serialized_element : public element {
public:
    // A copy of `e` with a new serialization of its native payload.
    explicit serialized_element(const native_element& e);

    std::shared_ptr<serialization> geometry;
};

class triangulation_element : public element {
public:
    // A copy of `e` with a new triangulation of its native payload.
    explicit triangulation_element(const native_element& e);
    // A copy of `e` sharing `t`, placed so that t's rebased vertices land where they belong.
    triangulation_element(const element& e, const std::shared_ptr<triangulation>& t);

    // The placement that puts t's rebased vertices back in place: tr's own matrix (the same
    // object) when t was not rebased.
    static std::shared_ptr<taxonomy::matrix4> apply_vertex_rebase(const geom::transformation& tr,
                                                                  const triangulation& t);

    std::shared_ptr<triangulation> geometry;
};

} // namespace kestrum::geom
