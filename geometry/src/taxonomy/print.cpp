// The debug print: an indented tree, one item or field per line, children four spaces deeper. Numbers
// follow whatever format the caller set on the stream. Each print writes to the caller's stream, so it
// holds cancellation off: a cancellation that met a write would leave the stream failed for good.

#include <ostream>
#include <sstream>
#include <string>
#include <variant>

#include "kestrum/library_call.h"
#include "kestrum/taxonomy.h"

namespace kestrum::geom::taxonomy {

namespace {

// The indent must not be negative: converted to the string's unsigned length it would become a
// huge count.
std::string pad(int indent) { return std::string(indent, ' '); }

// The placement of a curve; an empty one prints as the identity placement does.
void print_placement(std::ostream& out, const std::shared_ptr<matrix4>& placement, int indent) {
    // matrix4::print writes only its name when components_ is empty, which is the line the other
    // branch imitates for a curve without a placement.
    if (placement) {
        placement->print(out, indent);
    } else {
        out << pad(indent) << kind_to_string(kinds::matrix4) << std::endl;
    }
}

// Only a stored false gives [R]; an absent flag counts as true and gives the blank mark.
const char* reversed_mark(const std::optional<bool>& flag) { return flag.has_value() && !*flag ? " [R]" : " [ ]"; }

// The label goes out whatever the trim holds. A trim of 0.0 gives "start" and then "parameter 0";
// a null point or any other alternative leaves the label alone on its line.
void print_trim(std::ostream& out, const char* name, const trim& t, int indent) {
    out << pad(indent) << name << std::endl;
    if (const auto* parameter = std::get_if<double>(&t)) {
        out << pad(indent) << "parameter " << *parameter << std::endl;
    } else if (const auto* point = std::get_if<std::shared_ptr<point3>>(&t); point && *point) {
        (*point)->print(out, indent);
    }
}

} // namespace

template <typename T>
void eigen_base<T>::print_impl(std::ostream& out, const std::string& name, int indent) const {
    // Callers such as circle::print already hold cancellation when they get here, so holds have to
    // nest.
    const kestrum::impl::held_cancellation held;
    out << pad(indent) << name;
    if (components_) {
        // The single index follows Eigen's column-major storage, so a matrix prints column by
        // column: a pure translation by (1, 2, 3) ends in "1 2 3 1".
        for (Eigen::Index i = 0; i < components_->size(); ++i) {
            out << ' ' << (*components_)(i);
        }
    }
    out << std::endl;
}

// The template's body is only visible here, so both component types are instantiated for the
// callers in other sources.
template void eigen_base<Eigen::Matrix4d>::print_impl(std::ostream&, const std::string&, int) const;
template void eigen_base<Eigen::Vector3d>::print_impl(std::ostream&, const std::string&, int) const;

void matrix4::print(std::ostream& out, int indent) const { print_impl(out, "matrix4", indent); }

void point3::print(std::ostream& out, int indent) const { print_impl(out, "point3", indent); }

void direction3::print(std::ostream& out, int indent) const { print_impl(out, "direction3", indent); }

void colour::print(std::ostream& out, int indent) const { print_impl(out, "colour", indent); }

void style::print(std::ostream& out, int indent) const {
    const kestrum::impl::held_cancellation held;
    // Fields sit five columns in. The colours below start where their label ends: 5 plus the seven
    // letters of "diffuse" is 12, and 5 plus the eight of "specular" is 13.
    const std::string field = pad(indent + 5);
    out << pad(indent) << "style" << std::endl;
    out << field << "name " << name << std::endl;
    // A colour without components is left out together with its label, so the output tells an
    // unset colour from a black one.
    if (diffuse.components_) {
        out << field << "diffuse" << std::endl;
        diffuse.print_impl(out, "colour", indent + 12);
    }
    if (specular.components_) {
        out << field << "specular" << std::endl;
        specular.print_impl(out, "colour", indent + 13);
    }
}

// Writes the part shared by the curves, name and then placement; circle and ellipse append their
// radii at the placement's depth.
void curve::print_impl(std::ostream& out, const std::string& name, int indent) const {
    const kestrum::impl::held_cancellation held;
    out << pad(indent) << name << std::endl;
    print_placement(out, matrix, indent + 4);
}

void line::print(std::ostream& out, int indent) const { print_impl(out, "line", indent); }

void circle::print(std::ostream& out, int indent) const {
    // The hold inside print_impl ends when that call returns, so this one is needed to cover the
    // radius line as well.
    const kestrum::impl::held_cancellation held;
    print_impl(out, "circle", indent);
    out << pad(indent + 4) << "radius " << radius << std::endl;
}

void ellipse::print(std::ostream& out, int indent) const {
    const kestrum::impl::held_cancellation held;
    print_impl(out, "ellipse", indent);
    out << pad(indent + 4) << "radii " << radius << ' ' << radius2 << std::endl;
}

void trimmed_curve::print(std::ostream& out, int indent) const {
    const kestrum::impl::held_cancellation held;
    // The first mark is the orientation and the second the sense, so an edge reversed once from an
    // unset orientation shows [R] first.
    out << pad(indent) << kind_to_string(kind()) << reversed_mark(orientation) << reversed_mark(sense) << std::endl;
    if (basis) {
        basis->print(out, indent + 4);
    }
    print_trim(out, "start", start, indent + 4);
    print_trim(out, "end", end, indent + 4);
    // The source instance is weak; once its model is gone there is nothing left to print.
    if (!instance.expired()) {
        // The instance is rendered into a local stream first, so its text uses default formatting
        // and not what the caller set on out.
        std::ostringstream text;
        instance.to_string(text, false);
        out << pad(indent + 4) << text.str() << std::endl;
    }
}

void extrusion::print(std::ostream& out, int indent) const {
    const kestrum::impl::held_cancellation held;
    out << pad(indent) << "extrusion " << depth << std::endl;
    if (direction) {
        direction->print(out, indent + 4);
    }
    if (basis) {
        basis->print(out, indent + 4);
    }
}

// Prints in a fixed order: kind, placement, children, then whatever print_impl adds. Children
// print themselves, so the recursion goes as deep as the items nest, and a child listed twice
// appears twice.
template <typename T>
void collection_base<T>::print(std::ostream& out, int indent) const {
    const kestrum::impl::held_cancellation held;
    out << pad(indent) << kind_to_string(kind()) << std::endl;
    // The two pointer tests must come before isIdentity. A placement within 1e-12 of the identity
    // is left out here, while a curve always prints a placement line.
    if (matrix && matrix->components_ && !matrix->components_->isIdentity(1e-12)) {
        matrix->print(out, indent + 4);
    }
    for (const auto& child : children) {
        if (child) {
            child->print(out, indent + 4);
        }
    }
    print_impl(out, indent + 4);
}

// T is the type of the children, not of the container: the edge version serves loops, the loop
// version faces and the face version shells.
template void collection_base<edge>::print(std::ostream&, int) const;
template void collection_base<loop>::print(std::ostream&, int) const;
template void collection_base<face>::print(std::ostream&, int) const;
template void collection_base<shell>::print(std::ostream&, int) const;
template void collection_base<geom_item>::print(std::ostream&, int) const;

// Adds to the lines collection_base::print has written; the indent passed in is already that of
// the children.
void face::print_impl(std::ostream& out, int indent) const {
    if (basis) {
        out << pad(indent) << "basis" << std::endl;
        basis->print(out, indent + 4);
    }
}

void loft::print_impl(std::ostream& out, int indent) const {
    if (axis) {
        out << pad(indent) << "axis" << std::endl;
        axis->print(out, indent + 4);
    }
}

void shell::print_impl(std::ostream& out, int indent) const {
    // The flag has three states, and it must be tested for a value before it is read; unset prints
    // as "unknown".
    out << pad(indent) << "closed " << (closed ? (*closed ? "yes" : "no") : "unknown") << std::endl;
}

} // namespace kestrum::geom::taxonomy
