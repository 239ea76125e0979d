// Structural hashing, ordering and debug printing of items are not written yet: every body here
// throws, so that nothing can rely on them by accident.

#include <ostream>
#include <stdexcept>
#include <string>

#include "kestrum/taxonomy.h"

namespace kestrum::geom::taxonomy {

namespace {

// The noreturn mark lets the functions below that declare a result end in this call without a
// return statement.
[[noreturn]] void unavailable(const char* operation) {
    // The first operand must be a std::string for + to join the texts, giving for example
    // "style::print is not available yet".
    throw std::logic_error(std::string(operation) + " is not available yet");
}

} // namespace

// The parameters stay unnamed because nothing reads them; the exception leaves before a character
// reaches the stream.
template <typename T>
void eigen_base<T>::print_impl(std::ostream&, const std::string&, int) const {
    unavailable("eigen_base::print_impl");
}

// Fails whether or not components are set, so even an identity matrix or a zero vector gets no
// hash.
template <typename T>
std::uint32_t eigen_base<T>::hash_components() const {
    unavailable("eigen_base::hash_components");
}

// The template bodies are defined in this source, so both members are instantiated here for each
// of the two component types; otherwise other sources would not link.
template void eigen_base<Eigen::Matrix4d>::print_impl(std::ostream&, const std::string&, int) const;
template void eigen_base<Eigen::Vector3d>::print_impl(std::ostream&, const std::string&, int) const;
template std::uint32_t eigen_base<Eigen::Matrix4d>::hash_components() const;
template std::uint32_t eigen_base<Eigen::Vector3d>::hash_components() const;

// Throws before it looks at the placement or at a child, so an empty container fails just like a
// full one.
template <typename T>
void collection_base<T>::print(std::ostream&, int) const {
    unavailable("collection_base::print");
}

// One instantiation for each child type a container can have, matching the class instantiations in
// topology.cpp.
template void collection_base<edge>::print(std::ostream&, int) const;
template void collection_base<loop>::print(std::ostream&, int) const;
template void collection_base<face>::print(std::ostream&, int) const;
template void collection_base<shell>::print(std::ostream&, int) const;
template void collection_base<geom_item>::print(std::ostream&, int) const;

// The name a curve class would pass in is ignored, so the message names this function and not the
// concrete curve.
void curve::print_impl(std::ostream&, const std::string&, int) const { unavailable("curve::print_impl"); }

// Each print below throws directly with its own literal name, without going through a shared
// print_impl, so the message tells which class was asked to print.
void matrix4::print(std::ostream&, int) const { unavailable("matrix4::print"); }

void point3::print(std::ostream&, int) const { unavailable("point3::print"); }

void direction3::print(std::ostream&, int) const { unavailable("direction3::print"); }

void colour::print(std::ostream&, int) const { unavailable("colour::print"); }

void style::print(std::ostream&, int) const { unavailable("style::print"); }

void line::print(std::ostream&, int) const { unavailable("line::print"); }

void circle::print(std::ostream&, int) const { unavailable("circle::print"); }

void ellipse::print(std::ostream&, int) const { unavailable("ellipse::print"); }

// The message carries the base class name, whichever trimmed curve the call was made on.
void trimmed_curve::print(std::ostream&, int) const { unavailable("trimmed_curve::print"); }

void extrusion::print(std::ostream&, int) const { unavailable("extrusion::print"); }

// These three print_impl bodies throw even when the optional basis, axis or closed flag is unset.
void face::print_impl(std::ostream&, int) const { unavailable("face::print_impl"); }

void shell::print_impl(std::ostream&, int) const { unavailable("shell::print_impl"); }

void loft::print_impl(std::ostream&, int) const { unavailable("loft::print_impl"); }

// From here on each calc_hash throws before it reads a member, so the outcome does not depend on
// the item's contents and no partial value can be stored or compared.
std::size_t matrix4::calc_hash() const { unavailable("matrix4::calc_hash"); }

std::size_t point3::calc_hash() const { unavailable("point3::calc_hash"); }

std::size_t direction3::calc_hash() const { unavailable("direction3::calc_hash"); }

std::size_t colour::calc_hash() const { unavailable("colour::calc_hash"); }

std::size_t style::calc_hash() const { unavailable("style::calc_hash"); }

std::size_t line::calc_hash() const { unavailable("line::calc_hash"); }

std::size_t circle::calc_hash() const { unavailable("circle::calc_hash"); }

std::size_t ellipse::calc_hash() const { unavailable("ellipse::calc_hash"); }

std::size_t bspline_curve::calc_hash() const { unavailable("bspline_curve::calc_hash"); }

std::size_t offset_curve::calc_hash() const { unavailable("offset_curve::calc_hash"); }

// The edge has its own body, so the message names the edge and not trimmed_curve.
std::size_t edge::calc_hash() const { unavailable("edge::calc_hash"); }

// The containers throw without visiting their children, so the message names the outermost item
// asked and not something nested in it.
std::size_t loop::calc_hash() const { unavailable("loop::calc_hash"); }

std::size_t face::calc_hash() const { unavailable("face::calc_hash"); }

std::size_t shell::calc_hash() const { unavailable("shell::calc_hash"); }

std::size_t solid::calc_hash() const { unavailable("solid::calc_hash"); }

std::size_t loft::calc_hash() const { unavailable("loft::calc_hash"); }

std::size_t collection::calc_hash() const { unavailable("collection::calc_hash"); }

std::size_t boolean_result::calc_hash() const { unavailable("boolean_result::calc_hash"); }

std::size_t extrusion::calc_hash() const { unavailable("extrusion::calc_hash"); }

std::size_t sweep_along_curve::calc_hash() const { unavailable("sweep_along_curve::calc_hash"); }

std::size_t plane::calc_hash() const { unavailable("plane::calc_hash"); }

std::size_t cylinder::calc_hash() const { unavailable("cylinder::calc_hash"); }

std::size_t sphere::calc_hash() const { unavailable("sphere::calc_hash"); }

std::size_t torus::calc_hash() const { unavailable("torus::calc_hash"); }

std::size_t bspline_surface::calc_hash() const { unavailable("bspline_surface::calc_hash"); }

std::size_t revolve::calc_hash() const { unavailable("revolve::calc_hash"); }

std::size_t node::calc_hash() const { unavailable("node::calc_hash"); }

// Function items follow the same pattern: the exception comes before any span or nested function
// is touched.
std::size_t functor_item::calc_hash() const { unavailable("functor_item::calc_hash"); }

std::size_t piecewise_function::calc_hash() const { unavailable("piecewise_function::calc_hash"); }

std::size_t gradient_function::calc_hash() const { unavailable("gradient_function::calc_hash"); }

std::size_t cant_function::calc_hash() const { unavailable("cant_function::calc_hash"); }

std::size_t offset_function::calc_hash() const { unavailable("offset_function::calc_hash"); }

// Throws for every pair, including two copies of the same pointer and null pointers, so there is
// no shortcut for identical items.
bool less(std::shared_ptr<const item>, std::shared_ptr<const item>) { unavailable("less"); }

// Holds no logic of its own: an ordered container using this functor gets the exception from less,
// whose message says "less".
bool less_functor::operator()(const std::shared_ptr<const item>& a, const std::shared_ptr<const item>& b) const {
    return less(a, b);
}

// Pointer identity is not tested first, so comparing an item with itself throws too.
bool equal_functor::operator()(const std::shared_ptr<const item>&, const std::shared_ptr<const item>&) const {
    unavailable("equal_functor");
}

// Unlike its neighbours this body does not throw by itself: it passes on what the item's hash()
// returns or throws. The pointer is dereferenced untested, so a must not be null.
std::size_t hash_functor::operator()(const std::shared_ptr<const item>& a) const { return a->hash(); }

} // namespace kestrum::geom::taxonomy
