#pragma once

// The spatial index over converted products that tree plug-ins implement. The library supplies
// only the interface: every query refuses unless a backend overrides it, and a tree can be filled
// from a geometry iterator.

#include "kestrum/express.h"

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace kestrum {
class file;
}

namespace kestrum::geom {

class element;
class iterator;
class settings;

namespace taxonomy {
class style;
}

// Two instances found to clash, and the distance the backend measured between them.
struct clash {
    express::base a;
    express::base b;
    double distance = 0.0;
};

class tree {
public:
    using point = std::array<double, 3>;
    // The lower and the upper corner.
    using box = std::array<point, 2>;

    virtual ~tree();

    virtual std::string backend_name() const = 0;

    // Every operation below refuses with a kestrum::exception naming the backend and the
    // operation, unless the backend overrides it.
    virtual void add_file(kestrum::file& f, const geom::settings& s);
    // The element is borrowed: it may be destroyed as soon as the call returns, so a backend
    // copies what it keeps.
    virtual void add_element(geom::element* e);
    virtual std::vector<express::base> select_box(const express::base& instance, bool completely_within,
                                                  double extend) const;
    virtual std::vector<express::base> select_box(const point& p) const;
    virtual std::vector<express::base> select_box(const box& b, bool completely_within) const;
    virtual std::vector<express::base> select(const express::base& instance, bool completely_within,
                                              double extend) const;
    virtual std::vector<express::base> select(const geom::element* e, bool completely_within, double extend) const;
    virtual std::vector<express::base> select(const point& p, double extend) const;
    virtual std::vector<express::base> select_ray(const point& origin, const point& direction, double length) const;
    virtual std::vector<clash> clash_intersection_many(const std::vector<express::base>& a,
                                                       const std::vector<express::base>& b, double tolerance,
                                                       bool check_all) const;
    virtual std::vector<clash> clash_collision_many(const std::vector<express::base>& a,
                                                    const std::vector<express::base>& b, bool allow_touching) const;
    virtual std::vector<clash> clash_clearance_many(const std::vector<express::base>& a,
                                                    const std::vector<express::base>& b, double clearance,
                                                    bool check_all) const;
    virtual const std::vector<double>& distances() const;
    virtual const std::vector<double>& protrusion_distances() const;
    virtual bool enable_face_styles() const;
    virtual void enable_face_styles(bool enable);
    virtual const std::vector<std::shared_ptr<taxonomy::style>>& styles() const;

    // Adds every element the iterator converts, one at a time, each destroyed as soon as it is
    // added; nothing when the iterator has nothing to convert. Elements added before a failure stay
    // in the tree.
    void add_file(geom::iterator& it);

    // The bytes as lower-case hexadecimal digits, two per byte.
    std::string uint8_to_b64(const std::vector<unsigned char>& bytes) const;

    // Whether every directed edge of the triangles (three indices each) meets its opposite. An
    // incomplete last group of indices is not a triangle and is ignored.
    static bool is_manifold(const std::vector<int>& indices);

private:
    // Throws the refusal of `operation` for this backend.
    [[noreturn]] void refuse(const char* operation) const;
};

} // namespace kestrum::geom
