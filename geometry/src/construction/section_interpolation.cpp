/*
 * Computes the cross section of a loft at the position u along its directrix. interpolate_section
 * finds the two given sections around u, copies the lower one or blends both boundary by boundary,
 * and places the result in a frame taken from the evaluator at u. Tagged and untagged boundaries
 * take separate paths but share the same parameter, twists and offset. Mismatched boundary counts,
 * closed flags or tags log a warning and give null, while untagged boundaries with different edge
 * or sample counts throw, so a caller has to expect both.
 */
#include "construction/shape_helpers.h"
#include "construction/section_interpolation.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>

#include <Eigen/Geometry>

#include "construction/curve_trims.h"
#include "construction/tagged_boundaries.h"
#include "kestrum/logger.h"
#include "kestrum/taxonomy/order.h"

namespace kestrum::geom::impl {

using namespace taxonomy;
using Eigen::Matrix3d;
using Eigen::Matrix4d;
using Eigen::Vector3d;

namespace {

Matrix4d placement_or_identity(const geom_item& g) {
    const Matrix4d* m = placement_of(g);
    return m ? *m : Matrix4d::Identity();
}

// The turn of a cross section's reference direction against the directrix tangent.
Matrix3d reference_twist(const cross_section& s, const Matrix4d& frame) {
    if (!s.orientation) {
        return Matrix3d::Identity();
    }
    // The transpose acts as the inverse of an orthonormal frame, so the product is the turn from
    // the default frame to the one with the reference direction. Without a reference direction
    // both frames are equal and the turn is the identity.
    return section_frame(s.orientation, std::nullopt, frame).transpose() *
           section_frame(s.orientation, s.reference_direction, frame);
}

Matrix4d affine(const Matrix3d& r) {
    Matrix4d m = Matrix4d::Identity();
    m.topLeftCorner<3, 3>() = r;
    return m;
}

// The first tag that occurs twice, if any.
const std::string* duplicate_tag(const std::vector<std::string>& tags) {
    // The returned pointer refers to an element of the given vector and is valid only as long as
    // that vector is unchanged.
    std::set<std::string> seen;
    for (const auto& tag : tags) {
        if (!seen.insert(tag).second) {
            return &tag;
        }
    }
    return nullptr;
}

// The identity twists stay in place when both sections have the same orientation, or none. The
// faces flag says whether the loops' own placements still have to be applied.
struct blend_values {
    double t = 0.0;
    Matrix3d lower_twist = Matrix3d::Identity();
    Matrix3d upper_twist = Matrix3d::Identity();
    Vector3d offset = Vector3d::Zero();
    bool faces = false;
};

// The boundary between a and b at t, as a new loop of blended or placed copies of their edges.
std::shared_ptr<loop> blend_untagged_pair(const blend_values& blend, const loop& a, const loop& b,
                                          const settings& s) {
    if (a.children.size() != b.children.size()) {
        throw std::runtime_error("Loft interpolation requires corresponding edge counts");
    }
    Matrix4d lower = affine(blend.lower_twist);
    Matrix4d upper = affine(blend.upper_twist);
    // For a face, the placements of its loops are applied here. For a bare loop,
    // interpolate_section has already blended that placement into the result's matrix, and using
    // it here would apply it twice.
    if (blend.faces) {
        if (const Matrix4d* m = placement_of(a)) {
            lower = lower * *m;
        }
        if (const Matrix4d* m = placement_of(b)) {
            upper = upper * *m;
        }
    }
    // The matrices are blended entry by entry: at t 0.25, translations of 0 and 8 along an axis
    // give 2, and the offset comes on top.
    Matrix4d blended = lower + blend.t * (upper - lower);
    blended.block<3, 1>(0, 3) += blend.offset;

    auto result = std::make_shared<loop>(a);
    result->instance = a.instance;
    result->surface_style = a.surface_style;
    result->orientation = a.orientation;
    result->children.clear();
    for (std::size_t i = 0; i < a.children.size(); ++i) {
        const auto& ea = a.children[i];
        const auto& eb = b.children[i];
        // Equal edges keep their own geometry and only get a new placement; others are sampled and
        // become straight pieces.
        if (equal_functor()(ea, eb)) {
            auto copy = std::make_shared<edge>(*ea);
            copy->matrix = make<matrix4>(Matrix4d(blended * placement_or_identity(*ea)));
            result->children.push_back(std::move(copy));
            continue;
        }
        const auto pa = ea->to_polygon(s);
        const auto pb = eb->to_polygon(s);
        // Samples are paired by index, so both edges must yield the same number of points.
        if (pa.size() != pb.size()) {
            throw std::runtime_error("Loft edge sampling counts differ at edge " + std::to_string(i + 1));
        }
        Vector3d previous;
        for (std::size_t j = 0; j < pa.size(); ++j) {
            const Vector3d qa = transform_point(lower, pa[j].ccomponents());
            const Vector3d q = qa + blend.t * (transform_point(upper, pb[j].ccomponents()) - qa) + blend.offset;
            // The first sample only sets the starting point, so n samples make n - 1 edges.
            if (j > 0) {
                result->children.push_back(straight_edge(previous, q));
            }
            previous = q;
        }
    }
    return result;
}

// Checks of a boundary pair that make the section impossible; false after the warning.
bool pair_corresponds(const loop& a, const loop& b, const loft_context& c) {
    const auto warn = [&](unsigned short code, const std::string& text) {
        c.log->message(kestrum::logger::warning, "GEO", code, text, c.instance);
        return false;
    };
    if (a.closed != b.closed) {
        return warn(43, "Mismatching closed property on loops");
    }
    if (a.vertex_tags.has_value() != b.vertex_tags.has_value()) {
        return warn(44, "Mismatching availability tags on loops");
    }
    // The check before this one ensures that b has tags whenever a has, so b's can be read without
    // a test of their own.
    if (a.vertex_tags) {
        if (const std::string* tag = duplicate_tag(*a.vertex_tags)) {
            return warn(45, "Duplicate tag '" + *tag + "' on loft profile");
        }
        if (const std::string* tag = duplicate_tag(*b.vertex_tags)) {
            return warn(46, "Duplicate tag '" + *tag + "' on loft profile");
        }
    }
    return true;
}

} // namespace

// The columns are the images of the section's local axes. Without an orientation, local x, y and z
// go to the y, z and x axes of m. With an up direction along z and m the identity, across is z
// cross x, which is y, and the last column is y cross z, which is x, so both branches give the
// same frame.
Matrix3d section_frame(const std::optional<Matrix3d>& orientation, const std::optional<Vector3d>& reference,
                       const Matrix4d& m) {
    const Vector3d x = unit_or_same(m.block<3, 1>(0, 0));
    const Vector3d y = unit_or_same(m.block<3, 1>(0, 1));
    const Vector3d z = unit_or_same(m.block<3, 1>(0, 2));
    Matrix3d frame;
    if (!orientation) {
        frame << y, z, x;
        return frame;
    }
    const Vector3d up = unit_or_same(orientation->col(2));
    const Vector3d along = reference ? unit_or_same(*reference) : x;
    Vector3d across = up.cross(along);
    // When up and along are parallel their cross product vanishes. The y axis of m without its
    // part along up takes over, as it is still perpendicular to up.
    if (across.norm() < 1e-9) {
        across = y - y.dot(up) * up;
    }
    across = unit_or_same(across);
    frame << across, up, across.cross(up);
    return frame;
}

std::shared_ptr<geom_item> interpolate_section(const loft_context& c, double u, double v) {
    const auto& d = c.distances;
    const std::size_t last = c.sections.size() - 1;
    // Searching from the second distance keeps k at 1 or more, so k - 1 is valid; this needs at
    // least two sections and increasing distances. For distances 0, 5, 10, u = 5 gives k = 1 and t
    // = 1, u = 7 gives k = 2 and t = 0.4, and u = 12 is capped at k = 2 with t = 1.4, which
    // extrapolates.
    const auto k = std::min<std::size_t>(
        static_cast<std::size_t>(std::lower_bound(d.begin() + 1, d.end(), u) - d.begin()), last);
    const cross_section& lower = c.sections[k - 1];
    const cross_section& upper = c.sections[k];
    const double t = (u - d[k - 1]) / (d[k] - d[k - 1]);

    std::shared_ptr<geom_item> result;
    std::optional<Matrix3d> frame_orientation;
    std::optional<Vector3d> frame_reference;
    if (t < 1e-9 && lower.offset.isZero(0) && !lower.orientation) {
        result.reset(static_cast<geom_item*>(lower.profile->clone_()));
        // The last step writes through result->matrix, so the copy needs a matrix of its own; a
        // shared one would change the input profile.
        if (lower.profile->matrix) {
            result->matrix.reset(static_cast<matrix4*>(lower.profile->matrix->clone_()));
        }
    } else {
        // The lower profile's kind decides the casts for both profiles, so the upper one must be
        // of the same kind.
        const bool faces = lower.profile->kind() == kinds::face;
        std::vector<std::pair<std::shared_ptr<loop>, std::shared_ptr<loop>>> pairs;
        if (faces) {
            const auto& fa = static_cast<const face&>(*lower.profile).children;
            const auto& fb = static_cast<const face&>(*upper.profile).children;
            if (fa.size() != fb.size()) {
                c.log->message(kestrum::logger::warning, "GEO", 41,
                               "Mismatching number of face boundaries: " + std::to_string(fa.size()) + " vs " +
                                   std::to_string(fb.size()),
                               c.instance);
                return nullptr;
            }
            for (std::size_t i = 0; i < fa.size(); ++i) {
                pairs.emplace_back(fa[i], fb[i]);
            }
            result = make<face>();
        } else {
            pairs.emplace_back(std::static_pointer_cast<loop>(lower.profile),
                               std::static_pointer_cast<loop>(upper.profile));
            result = make<loop>();
        }
        // A profile without placement counts as the identity when only the other one has a
        // placement.
        if (lower.profile->matrix || upper.profile->matrix) {
            const Matrix4d p0 = placement_or_identity(*lower.profile);
            const Matrix4d p1 = placement_or_identity(*upper.profile);
            result->matrix = make<matrix4>();
            result->matrix->components() = p0 + t * (p1 - p0);
        }

        blend_values blend;
        blend.t = t;
        blend.faces = faces;
        blend.offset = lower.offset + t * (upper.offset - lower.offset);
        const bool corresponding = lower.orientation.has_value() == upper.orientation.has_value() &&
                                   (!lower.orientation || *lower.orientation == *upper.orientation);
        // With equal orientations one frame serves both sections and no twist is needed. Otherwise
        // each section's turn is measured in its own frame and blended, and frame_reference stays
        // empty so that the reference direction is not applied a second time.
        if (corresponding) {
            frame_orientation = lower.orientation;
            frame_reference = lower.reference_direction;
        } else {
            blend.lower_twist = reference_twist(lower, c.frames[k - 1]);
            blend.upper_twist = reference_twist(upper, c.frames[k]);
            frame_orientation = lower.orientation ? lower.orientation : upper.orientation;
        }

        for (const auto& [a, b] : pairs) {
            if (!pair_corresponds(*a, *b, c)) {
                return nullptr;
            }
            if (a->vertex_tags) {
                tagged_blend tagged;
                tagged.t = t;
                tagged.beyond = v > d[k];
                tagged.lower_twist = blend.lower_twist;
                tagged.upper_twist = blend.upper_twist;
                tagged.offset = blend.offset;
                tagged.faces = faces;
                tagged.log = c.log;
                tagged.instance = c.instance;
                // The result itself is handed over here, so nothing is appended to it afterwards.
                if (!blend_tagged_pair(tagged, a, b, *result)) {
                    return nullptr;
                }
                continue;
            }
            auto boundary = blend_untagged_pair(blend, *a, *b, *c.conversion);
            if (faces) {
                static_cast<face&>(*result).children.push_back(std::move(boundary));
            } else {
                // A loop profile has exactly one pair. Its blended boundary replaces the empty
                // loop made above and must take over the blended placement first.
                boundary->matrix = result->matrix;
                result = std::move(boundary);
            }
        }
    }

    const Matrix4d m = c.evaluator->evaluate(u);
    Matrix4d frame = Matrix4d::Identity();
    frame.topLeftCorner<3, 3>() = section_frame(frame_orientation, frame_reference, m);
    frame.block<3, 1>(0, 3) = m.block<3, 1>(0, 3);
    result->instance = lower.profile->instance;
    result->surface_style = lower.profile->surface_style;
    result->orientation = lower.profile->orientation;
    if (!result->matrix) {
        result->matrix = make<matrix4>();
    }
    // The frame multiplies from the left, so the profile's own placement acts first, within the
    // section, and the frame then carries it to the directrix.
    result->matrix->components() = frame * result->matrix->ccomponents();
    return result;
}

} // namespace kestrum::geom::impl
