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
#include "taxonomy/nesting.h"

namespace kestrum::geom::taxonomy {

namespace {

int compare_item(const item* a, const item* b);

template <typename T>
int three_way(const T& a, const T& b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

// The first of the comparisons, taken in order, that is not 0; the later ones are not evaluated.
template <typename... Steps>
int lexicographic(Steps... steps) {
    int result = 0;
    static_cast<void>((((result = steps()) != 0) || ...));
    return result;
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

// Fewer items first, then item by item.
template <typename T>
int compare_items(const std::vector<std::shared_ptr<T>>& a, const std::vector<std::shared_ptr<T>>& b) {
    if (const int c = three_way(a.size(), b.size())) {
        return c;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (const int c = compare_item(a[i].get(), b[i].get())) {
            return c;
        }
    }
    return 0;
}

// The same object, then empty pointers first, then the kind; two items of one kind go to
// `same_kind`.
template <typename Rule>
int by_kind(const item* a, const item* b, Rule same_kind) {
    if (a == b) {
        return 0;
    }
    if (!a || !b) {
        return three_way(a != nullptr, b != nullptr);
    }
    return lexicographic([&] { return three_way(a->kind(), b->kind()); }, [&] { return same_kind(*a, *b); });
}

// The surface under a face. Faces over different surfaces convert to different shapes, so they must
// not be equal; surfaces of several kinds have no structural order of their own, so distinct ones
// are told apart by kind, then hash, then address, which never throws.
int compare_surface(const std::shared_ptr<item>& a, const std::shared_ptr<item>& b) {
    return by_kind(a.get(), b.get(), [](const item& x, const item& y) {
        return lexicographic([&] { return three_way(x.hash(), y.hash()); },
                             [&] { return compare_address(&x, &y); });
    });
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
    return lexicographic([&] { return compare_flag(a.orientation, b.orientation); },
                         [&] { return compare_flag(a.sense, b.sense); },
                         [&] { return compare_matrix(a.matrix, b.matrix); },
                         [&] { return three_way(a.start.index(), b.start.index()); },
                         [&] { return three_way(a.end.index(), b.end.index()); },
                         [&] { return compare_trim(a.start, b.start); },
                         [&] { return compare_trim(a.end, b.end); },
                         [&] { return compare_item(a.basis.get(), b.basis.get()); });
}

// Absent weights first.
int compare_weights(const std::optional<std::vector<double>>& a, const std::optional<std::vector<double>>& b) {
    if (!a || !b) {
        return three_way(a.has_value(), b.has_value());
    }
    return compare_vector(*a, *b);
}

int compare_bspline(const bspline_curve& a, const bspline_curve& b) {
    return lexicographic([&] { return three_way(a.degree, b.degree); },
                         [&] { return three_way(a.multiplicities, b.multiplicities); },
                         [&] { return compare_vector(a.knots, b.knots); },
                         [&] { return compare_weights(a.weights, b.weights); },
                         [&] { return compare_items(a.control_points, b.control_points); },
                         [&] { return compare_matrix(a.matrix, b.matrix); });
}

// Extrusions placed differently convert to shapes in different places, so the placement counts.
int compare_extrusion(const extrusion& a, const extrusion& b) {
    return lexicographic([&] { return compare_address(a.basis.get(), b.basis.get()); },
                         [&] { return compare_address(a.direction.get(), b.direction.get()); },
                         [&] { return compare_double(a.depth, b.depth); },
                         [&] { return compare_matrix(a.matrix, b.matrix); });
}

int compare_circle(const circle& a, const circle& b) {
    return lexicographic([&] { return compare_double(a.radius, b.radius); },
                         [&] { return compare_matrix(a.matrix, b.matrix); });
}

int compare_ellipse(const ellipse& a, const ellipse& b) {
    return lexicographic([&] { return compare_double(a.radius, b.radius); },
                         [&] { return compare_double(a.radius2, b.radius2); },
                         [&] { return compare_matrix(a.matrix, b.matrix); });
}

template <typename T>
int value_components(const T& a, const T& b) {
    return compare_components(a.components_.get(), b.components_.get());
}

int placement_only(const geom_item& a, const geom_item& b) { return compare_matrix(a.matrix, b.matrix); }

// The rule for class T, applied to two items of T's kind.
template <typename T>
int by(const item& a, const item& b, int (*rule)(const T&, const T&)) {
    return rule(dynamic_cast<const T&>(a), dynamic_cast<const T&>(b));
}

// Two items of one kind.
int dispatch_comparison(const item& a, const item& b) {
    switch (a.kind()) {
    case kinds::matrix4:
        return by<matrix4>(a, b, value_components<matrix4>);
    case kinds::point3:
    case kinds::direction3:
        return by<cartesian_base<3>>(a, b, value_components<cartesian_base<3>>);
    case kinds::line:
    case kinds::plane:
        return by<geom_item>(a, b, placement_only);
    case kinds::circle:
        return by<circle>(a, b, compare_circle);
    case kinds::ellipse:
        return by<ellipse>(a, b, compare_ellipse);
    case kinds::bspline_curve:
        return by<bspline_curve>(a, b, compare_bspline);
    case kinds::edge:
        return by<edge>(a, b, compare_edge);
    case kinds::extrusion:
        return by<extrusion>(a, b, compare_extrusion);
    case kinds::colour:
    case kinds::style:
        // Their values take no part: items of these kinds are all equal.
        return 0;
    default:
        throw std::runtime_error("not implemented");
    }
}

std::size_t child_count(const item& container) {
    std::size_t n = 0;
    impl::with_children(container, [&n](const auto& children) { n = children.size(); });
    return n;
}

const item* child_at(const item& container, std::size_t i) {
    const item* child = nullptr;
    impl::with_children(container, [&](const auto& children) { child = children[i].get(); });
    return child;
}

// Two containers of one kind whose children compare equal: their placements, then a face's surface.
int compare_container_fields(const item& a, const item& b) {
    const auto& ga = static_cast<const geom_item&>(a);
    const auto& gb = static_cast<const geom_item&>(b);
    if (const int c = compare_matrix(ga.matrix, gb.matrix)) {
        return c;
    }
    if (a.kind() == kinds::face) {
        return compare_surface(static_cast<const face&>(a).basis, static_cast<const face&>(b).basis);
    }
    return 0;
}

// Two containers being compared child by child.
struct open_pair {
    const item* a;
    const item* b;
    std::size_t next;
};

// The comparison of two items where it needs no descent; two containers with as many children
// each are opened instead (nullopt).
std::optional<int> compare_or_open(const item* a, const item* b, std::vector<open_pair>& open) {
    const std::size_t before = open.size();
    const int c = by_kind(a, b, [&open](const item& x, const item& y) {
        std::size_t n = 0;
        if (!impl::with_children(x, [&n](const auto& children) { n = children.size(); })) {
            return dispatch_comparison(x, y);
        }
        if (const int by_count = three_way(n, child_count(y))) {
            return by_count;
        }
        open.push_back({&x, &y, 0});
        return 0;
    });
    if (open.size() > before) {
        return std::nullopt;
    }
    return c;
}

// Containers are compared with a work list of the pairs open, not a call per level: they nest as
// deep as the models they come from. Every level compares its children first, so the first
// difference found anywhere below decides for all the levels above it.
int compare_item(const item* a, const item* b) {
    std::vector<open_pair> open;
    if (const auto decided = compare_or_open(a, b, open)) {
        return *decided;
    }
    while (!open.empty()) {
        open_pair& top = open.back();
        if (top.next < child_count(*top.a)) {
            const item* x = child_at(*top.a, top.next);
            const item* y = child_at(*top.b, top.next);
            ++top.next;
            const auto decided = compare_or_open(x, y, open);
            if (decided && *decided != 0) {
                return *decided;
            }
            continue;
        }
        const int c = compare_container_fields(*top.a, *top.b);
        open.pop_back();
        if (c != 0) {
            return c;
        }
    }
    return 0;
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
