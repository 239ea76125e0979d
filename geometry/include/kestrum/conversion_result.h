#pragma once

// What a geometry kernel makes of one taxonomy item: kernel shapes behind an abstract interface,
// each paired with a placement, an item id and a surface style.

#include "kestrum/opaque_number.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kestrum {
class logger;
}

namespace kestrum::geom {

class settings;
class triangulation;

namespace taxonomy {
class matrix4;
class style;
} // namespace taxonomy

// A kernel's shape. The library places, combines, measures, triangulates and serialises shapes
// only through this interface. Every operation returning a raw pointer returns a new shape that
// the caller owns.
class conversion_result_shape {
public:
    virtual ~conversion_result_shape();

    // The name of the kernel that made the shape.
    virtual std::string_view kernel_name() const = 0;
    // Appends the shape, placed by `placement`, to `target`: vertices through addVertex, the rest
    // into the buffers, under the given item id and index into the target's materials.
    virtual void triangulate_into(geom::settings s, const taxonomy::matrix4& placement, triangulation* target,
                                  int item_id, int style_index, logger& log) const = 0;
    // Writes the shape, placed by `placement`, in the kernel's own text form.
    virtual void serialize(const taxonomy::matrix4& placement, std::string& out) const = 0;
    // A closed shape's projected areas count half.
    virtual bool is_closed() const = 0;
    virtual opaque_number area() const = 0;
    virtual opaque_number volume() const = 0;
    // A compound that starts with this shape and takes it over: once it returns, the caller no
    // longer owns this shape and never destroys it (when it throws, the caller still does).
    virtual conversion_result_shape* to_compound() = 0;
    // This compound with a copy of `other` added; the caller still owns both this and `other`.
    virtual conversion_result_shape* add_to_compound(conversion_result_shape* other) const = 0;
    // This shape placed by `m`.
    virtual conversion_result_shape* moved(std::shared_ptr<taxonomy::matrix4> m) const = 0;
    // The areas of the shape projected along the three axes of `frame`, given in the shape's
    // own coordinates.
    virtual void projected_areas(const std::shared_ptr<taxonomy::matrix4>& frame, double& a, double& b, double& c,
                                 double deflection) const = 0;

    // A new triangulation (caller owns) holding this shape alone, unplaced, with item id -1 and no
    // style. Its vertices are never rebased.
    triangulation* triangulate(const geom::settings& s, logger& log) const;
};

// One converted shape. Cheap to copy: everything but the id is shared.
struct conversion_result {
    int item_id = 0;
    // A matrix4 without components is the identity.
    std::shared_ptr<taxonomy::matrix4> placement;
    std::shared_ptr<conversion_result_shape> shape;
    // May be null.
    std::shared_ptr<taxonomy::style> style;

    // placement becomes a new matrix: placement x m.
    void append(std::shared_ptr<taxonomy::matrix4> m);
    // placement becomes a new matrix: m x placement.
    void prepend(std::shared_ptr<taxonomy::matrix4> m);
    // A new shape (caller owns): the shape moved by the placement, whose linear part and translation
    // are first scaled by f. The result's own placement stays as it is.
    conversion_result_shape* apply_transform(double f) const;
};

// Exported for kernels; the library itself neither throws nor catches these by type.
class geometry_exception : public std::runtime_error {
public:
    explicit geometry_exception(const std::string& message);
    ~geometry_exception() override;

    // The message as given, for kernels that add to it before rethrowing.
    std::string message;
};

class too_many_faces_exception : public geometry_exception {
public:
    using geometry_exception::geometry_exception;
    ~too_many_faces_exception() override;
};

} // namespace kestrum::geom
