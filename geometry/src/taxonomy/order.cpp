// The structural order of items. Internally every rule is a three-way comparison (-1, 0, +1), so a
// pair of children is looked at once; less() is "compares below 0".
//
// Numbers are compared exactly, without tolerance, under one total order: -0.0 equals 0.0, every
// NaN equals every other NaN and sorts after every number. Without that a NaN would be "equal" to
// everything and the order would not be a strict weak ordering, which sorted containers and maps
// keyed by items rely on.

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <variant>
#include <vector>

#include "kestrum/taxonomy.h"

namespace kestrum::geom::taxonomy {

namespace {

int compare_item(const item* a, const item* b);

template <typename T>
int three_way(const T& a, const T& b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

int compare_double(double a, double b) {
    const bool a_nan = std::isnan(a);
    const bool b_nan = std::isnan(b);
    if (a_nan || b_nan) {
        return three_way(a_nan, b_nan);
    }
    return three_way(a, b);
}

// Absent counts as true; false orders before true.
int compare_flag(const std::optional<bool>& a, const std::optional<bool>& b) {
    return three_way(a.value_or(true), b.value_or(true));
}

template <typename T>
int compare_numbers(const T& a, const T& b) {
    for (Eigen::Index i = 0; i < a.size(); ++i) {
        if (const int c = compare_double(a(i), b(i))) {
            return c;
        }
    }
    return 0;
}

// Components of two value items: absent before present, then number by number in storage order.
template <typename T>
int compare_components(const T* a, const T* b) {
    if (!a || !b) {
        return three_way(a != nullptr, b != nullptr);
    }
    return compare_numbers(*a, *b);
}

// Two placements: empty, without components and the explicit identity are all the identity here.
int compare_matrix(const std::shared_ptr<matrix4>& a, const std::shared_ptr<matrix4>& b) {
    const auto& identity = eigen_defaults<Eigen::Matrix4d>();
    return compare_numbers(a ? a->ccomponents() : identity, b ? b->ccomponents() : identity);
}

int compare_vector(const std::vector<double>& a, const std::vector<double>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (const int c = compare_double(a[i], b[i])) {
            return c;
        }
    }
    return three_way(a.size(), b.size());
}

int compare_address(const void* a, const void* b) {
    return three_way(reinterpret_cast<std::uintptr_t>(a), reinterpret_cast<std::uintptr_t>(b));
}

// Fewer children first, then child by child, then the containers' placements.
template <typename T>
int compare_collection(const collection_base<T>& a, const collection_base<T>& b) {
    if (const int c = three_way(a.children.size(), b.children.size())) {
        return c;
    }
    for (std::size_t i = 0; i < a.children.size(); ++i) {
        if (const int c = compare_item(a.children[i].get(), b.children[i].get())) {
            return c;
        }
    }
    return compare_matrix(a.matrix, b.matrix);
}

// The surface under a face. Faces over different surfaces convert to different shapes, so they must
// not be equal; surfaces of several kinds have no structural order of their own, so distinct ones
// are told apart by kind, then hash, then address, which never throws.
int compare_surface(const std::shared_ptr<item>& a, const std::shared_ptr<item>& b) {
    if (a == b) {
        return 0;
    }
    if (!a || !b) {
        return three_way(a != nullptr, b != nullptr);
    }
    if (const int c = three_way(a->kind(), b->kind())) {
        return c;
    }
    if (const int c = three_way(a->hash(), b->hash())) {
        return c;
    }
    return compare_address(a.get(), b.get());
}

int compare_trim(const trim& a, const trim& b) {
    if (const auto* pa = std::get_if<double>(&a)) {
        return compare_double(*pa, std::get<double>(b));
    }
    if (const auto* pa = std::get_if<std::shared_ptr<point3>>(&a)) {
        const auto& pb = std::get<std::shared_ptr<point3>>(b);
        // A point trim never holds an empty pointer; should one, it orders like absent components.
        return compare_components(*pa ? pa->get()->components_.get() : nullptr,
                                  pb ? pb->components_.get() : nullptr);
    }
    return 0;
}

int compare_edge(const edge& a, const edge& b) {
    if (const int c = compare_flag(a.orientation, b.orientation)) {
        return c;
    }
    if (const int c = compare_flag(a.sense, b.sense)) {
        return c;
    }
    if (const int c = compare_matrix(a.matrix, b.matrix)) {
        return c;
    }
    if (const int c = three_way(a.start.index(), b.start.index())) {
        return c;
    }
    if (const int c = three_way(a.end.index(), b.end.index())) {
        return c;
    }
    if (const int c = compare_trim(a.start, b.start)) {
        return c;
    }
    if (const int c = compare_trim(a.end, b.end)) {
        return c;
    }
    return compare_item(a.basis.get(), b.basis.get());
}

int compare_bspline(const bspline_curve& a, const bspline_curve& b) {
    if (const int c = three_way(a.degree, b.degree)) {
        return c;
    }
    if (const int c = three_way(a.multiplicities, b.multiplicities)) {
        return c;
    }
    if (const int c = compare_vector(a.knots, b.knots)) {
        return c;
    }
    if (a.weights.has_value() != b.weights.has_value()) {
        return three_way(a.weights.has_value(), b.weights.has_value());
    }
    if (a.weights) {
        if (const int c = compare_vector(*a.weights, *b.weights)) {
            return c;
        }
    }
    if (const int c = three_way(a.control_points.size(), b.control_points.size())) {
        return c;
    }
    for (std::size_t i = 0; i < a.control_points.size(); ++i) {
        if (const int c = compare_item(a.control_points[i].get(), b.control_points[i].get())) {
            return c;
        }
    }
    return compare_matrix(a.matrix, b.matrix);
}

int compare_extrusion(const extrusion& a, const extrusion& b) {
    if (const int c = compare_address(a.basis.get(), b.basis.get())) {
        return c;
    }
    if (const int c = compare_address(a.direction.get(), b.direction.get())) {
        return c;
    }
    if (const int c = compare_double(a.depth, b.depth)) {
        return c;
    }
    // Extrusions placed differently convert to shapes in different places.
    return compare_matrix(a.matrix, b.matrix);
}

template <typename T>
const T& as(const item& i) {
    return dynamic_cast<const T&>(i);
}

// Two items of one kind.
int dispatch_comparison(const item& a, const item& b) {
    switch (a.kind()) {
    case kinds::matrix4:
        return compare_components(as<matrix4>(a).components_.get(), as<matrix4>(b).components_.get());
    case kinds::point3:
    case kinds::direction3:
        return compare_components(as<cartesian_base<3>>(a).components_.get(),
                                  as<cartesian_base<3>>(b).components_.get());
    case kinds::line:
    case kinds::plane:
        return compare_matrix(as<geom_item>(a).matrix, as<geom_item>(b).matrix);
    case kinds::circle: {
        const auto& ca = as<circle>(a);
        const auto& cb = as<circle>(b);
        if (const int c = compare_double(ca.radius, cb.radius)) {
            return c;
        }
        return compare_matrix(ca.matrix, cb.matrix);
    }
    case kinds::ellipse: {
        const auto& ea = as<ellipse>(a);
        const auto& eb = as<ellipse>(b);
        if (const int c = compare_double(ea.radius, eb.radius)) {
            return c;
        }
        if (const int c = compare_double(ea.radius2, eb.radius2)) {
            return c;
        }
        return compare_matrix(ea.matrix, eb.matrix);
    }
    case kinds::bspline_curve:
        return compare_bspline(as<bspline_curve>(a), as<bspline_curve>(b));
    case kinds::edge:
        return compare_edge(as<edge>(a), as<edge>(b));
    case kinds::loop:
        return compare_collection(as<loop>(a), as<loop>(b));
    case kinds::face:
        if (const int c = compare_collection(as<face>(a), as<face>(b))) {
            return c;
        }
        return compare_surface(as<face>(a).basis, as<face>(b).basis);
    case kinds::shell:
        return compare_collection(as<shell>(a), as<shell>(b));
    case kinds::solid:
        return compare_collection(as<solid>(a), as<solid>(b));
    case kinds::loft:
    case kinds::collection:
    case kinds::boolean_result:
        return compare_collection(as<collection_base<geom_item>>(a), as<collection_base<geom_item>>(b));
    case kinds::extrusion:
        return compare_extrusion(as<extrusion>(a), as<extrusion>(b));
    case kinds::colour:
    case kinds::style:
        return 0;
    default:
        throw std::runtime_error("not implemented");
    }
}

int compare_item(const item* a, const item* b) {
    if (a == b) {
        return 0;
    }
    if (!a || !b) {
        return three_way(a != nullptr, b != nullptr);
    }
    if (const int c = three_way(a->kind(), b->kind())) {
        return c;
    }
    return dispatch_comparison(*a, *b);
}

} // namespace

bool less(std::shared_ptr<const item> a, std::shared_ptr<const item> b) { return compare_item(a.get(), b.get()) < 0; }

bool less_functor::operator()(const std::shared_ptr<const item>& a, const std::shared_ptr<const item>& b) const {
    return compare_item(a.get(), b.get()) < 0;
}

bool equal_functor::operator()(const std::shared_ptr<const item>& a, const std::shared_ptr<const item>& b) const {
    return compare_item(a.get(), b.get()) == 0;
}

} // namespace kestrum::geom::taxonomy
