/*
 * Turns IFC instances into taxonomy items on request and lists the conversion tasks of a whole
 * model. A call to map() first looks in a cache of weak pointers, then sends representations and
 * mapped items through a work list and everything else through map_uncached, which chooses by
 * entity. Item styles go back through map(), so items with the same surface style share one style
 * object while it is in use. Task building groups products by Body representation and asks
 * find_openings which of them must stand alone. initialize_settings has to run before anything
 * with lengths is mapped, because the unit factor is 1 until then.
 */
#include "ifc_standin/ifc_mapping.h"

#include "ifc_standin/face_sets.h"
#include "ifc_standin/ifc_reading.h"
#include "ifc_standin/placements.h"
#include "ifc_standin/profiles.h"
#include "kestrum/file.h"
#include "kestrum/library_call.h"
#include "kestrum/schema.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <stdexcept>
#include <string>
#include <unordered_set>

namespace kestrum::geom::standin {
namespace {

using taxonomy::make;

// Compares without regard to case. Sizes are compared first so that std::equal cannot run past the
// end of the shorter text, and the casts are needed because std::tolower is undefined for negative
// char values.
bool same_text(const std::string& a, const char* b) {
    const std::string other(b);
    return a.size() == other.size() && std::equal(a.begin(), a.end(), other.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool by_id(const express::base& a, const express::base& b) { return a.id() < b.id(); }

// Every instance the relation attribute names, for the relations that point at `e` through the
// inverse attribute; none when the entity has no such inverse.
std::vector<express::base> related(const express::entity& e, const char* entity, const char* inverse,
                                   const char* attribute) {
    // The entity test also accepts subtypes, and it comes before the inverse is read. That lets
    // get_parent try relations of different entities on one instance and simply get an empty list
    // where a relation does not apply.
    std::vector<express::base> out;
    if (!e.declaration()->is(entity)) {
        return out;
    }
    for (const express::entity& rel : e.get_inverse(inverse)) {
        out.push_back(rel.get_value<express::base>(attribute));
    }
    return out;
}

} // namespace

// Takes the first match in the order of the Representations list, so a second Body representation
// is ignored. The identifier is matched in any case: "body" counts as well as "Body".
express::base body_representation(const express::entity& product) {
    const express::base shape = optional_instance(product, "Representation");
    if (shape.expired()) {
        return {};
    }
    for (const express::entity r : express::entity(shape).get_value<std::vector<express::base>>("Representations")) {
        if (!r.declaration()->is("IfcShapeRepresentation") || is_null(r, "RepresentationIdentifier")) {
            continue;
        }
        if (same_text(r.get_value<std::string>("RepresentationIdentifier"), "Body")) {
            return r;
        }
    }
    return {};
}

// The mapping keeps a plain pointer to the file and never deletes it, so the file must outlive the
// mapping.
ifc_mapping::ifc_mapping(kestrum::file* file, const geom::settings& s) : abstract_mapping(s), file_(file) {}

void ifc_mapping::initialize_settings() {
    // The factor goes both to the field the readers here use and to the setting, so the two agree.
    // For a file in millimetres it is 0.001, and a depth of 3000 becomes 3.0.
    length_unit_ = file_->get_unit("LENGTHUNIT").second;
    settings_.get<settings_detail::LengthUnit>().value = length_unit_;
}

// The library calls the mapping within its own calls, where cancellation is held off already; a host
// may call it directly too, so each call that reads the model holds cancellation off itself.
std::shared_ptr<taxonomy::item> ifc_mapping::map(const base& instance) {
    const kestrum::impl::held_cancellation held;
    const express::entity e(instance);
    if (e.expired()) {
        return nullptr;
    }
    // The cache is asked before anything is built, so repeated calls give the same object as long
    // as somebody holds it.
    if (auto known = cached(e)) {
        return known;
    }
    // map_nested remembers each collection it finishes, so this branch needs no remember() of its
    // own.
    if (nests_items(e)) {
        return map_nested(e);
    }
    // If this throws, nothing has been remembered and a later call for the same instance tries
    // again.
    auto item = map_uncached(e);
    remember(e, item);
    return item;
}

// A weak pointer whose item is gone locks to null, which callers treat just like an instance never
// mapped: they build it again.
std::shared_ptr<taxonomy::item> ifc_mapping::cached(const base& instance) const {
    const auto found = mapped_.find(instance);
    return found == mapped_.end() ? nullptr : found->second.lock();
}

// A plain insert would not do: the key may still be there with an expired pointer, and insert
// would leave that dead entry in place.
void ifc_mapping::remember(const base& instance, const std::shared_ptr<taxonomy::item>& item) {
    mapped_.insert_or_assign(instance, item);
}

// Representations hold items and mapped items hold representations, as deep as the file nests
// them; they are mapped with a work list of their own rather than on the call stack, and an
// instance met again while it is still being mapped closes a cycle.
std::shared_ptr<taxonomy::item> ifc_mapping::map_nested(const express::entity& outermost) {
    // The stack runs depth first. For a representation with a solid and a mapped item, the solid
    // becomes a child at once, then the mapped item is entered, then its own representation; each
    // finished collection is appended to the one below it, so children keep the order of `parts`.
    std::vector<nesting> open;
    std::unordered_set<base> in_progress;
    const auto enter = [&](const express::entity& e) {
        // Growing the vector may move its elements, so the loop's `top` must not be used after
        // this call. The loop goes round at once and takes the reference afresh.
        open.push_back(begin_nesting(e));
        in_progress.insert(e);
    };
    enter(outermost);
    while (true) {
        nesting& top = open.back();
        if (top.next < top.parts.size()) {
            // The counter moves on before the part is handled, so that after a nested part has
            // been finished the parent resumes with the following one.
            const express::entity part(top.parts[top.next++]);
            if (part.expired()) {
                top.out->children.push_back(taxonomy::cast<taxonomy::geom_item>(nullptr));
                continue;
            }
            // An instance in progress is not remembered until it is complete, so a cycle cannot be
            // answered from here and reaches the next test. A representation used by two mapped
            // items of one parent is no cycle: the second use finds the finished collection here.
            if (auto known = cached(part)) {
                top.out->children.push_back(taxonomy::cast<taxonomy::geom_item>(std::move(known)));
            } else if (in_progress.count(part) != 0) {
                throw std::runtime_error("Cyclic reference to #" + std::to_string(part.id()) + "=" + entity_name(part));
            } else if (nests_items(part)) {
                enter(part);
            } else {
                auto item = map_uncached(part);
                remember(part, item);
                top.out->children.push_back(taxonomy::cast<taxonomy::geom_item>(item));
            }
            continue;
        }
        // Only mapped items are asked for a style, since the StyledByItem inverse belongs to
        // representation items and a shape representation is not one.
        if (is_exactly(top.instance, "IfcMappedItem")) {
            top.out->surface_style = item_style(top.instance);
        }
        // The cache holds only a weak pointer, so `done` is what keeps the collection alive
        // between leaving the stack and reaching its parent or the caller. `top` refers into the
        // stack and must not be used once the entry is popped.
        std::shared_ptr<taxonomy::collection> done = std::move(top.out);
        remember(top.instance, done);
        in_progress.erase(top.instance);
        open.pop_back();
        if (open.empty()) {
            return done;
        }
        open.back().out->children.push_back(std::move(done));
    }
}

// Must agree with begin_nesting, which treats whatever is not a shape representation as a mapped
// item.
bool ifc_mapping::nests_items(const express::entity& e) {
    return e.declaration()->is("IfcShapeRepresentation") || is_exactly(e, "IfcMappedItem");
}

// A representation lists its items as parts; a mapped item has a single part, the representation
// it repeats. Both the source and that representation are checked here, so an unsupported one
// throws before the entry is put on the stack.
ifc_mapping::nesting ifc_mapping::begin_nesting(const express::entity& e) const {
    if (e.declaration()->is("IfcShapeRepresentation")) {
        return {e, make<taxonomy::collection>(e), e.get_value<std::vector<express::base>>("Items")};
    }
    const express::entity source = e.get_value<express::base>("MappingSource");
    if (!is_exactly(source, "IfcRepresentationMap")) {
        unsupported(source);
    }
    const express::entity mapped = source.get_value<express::base>("MappedRepresentation");
    if (!mapped.declaration()->is("IfcShapeRepresentation")) {
        unsupported(mapped);
    }
    auto out = make<taxonomy::collection>(e);
    // The mapping origin applies first and the target after it. With an origin at x = 1 and a
    // target of scale 2 at x = 10, a point at x = 1 goes to 2, then to 2 * 2 + 10 = 14.
    out->matrix =
        make<taxonomy::matrix4>(transformation_operator(e.get_value<express::base>("MappingTarget"), length_unit_) *
                                axis_placement(source.get_value<express::base>("MappingOrigin"), length_unit_));
    return {e, std::move(out), {mapped}};
}

// Products match with all their subtypes, a surface style only exactly. What is neither falls
// through to representation_item, which throws for entities it does not know. Results are not
// cached here; the callers do that.
std::shared_ptr<taxonomy::item> ifc_mapping::map_uncached(const express::entity& e) {
    const kestrum::declaration* decl = e.declaration();
    if (decl->is("IfcProduct")) {
        return product(e);
    }
    if (is_exactly(e, "IfcSurfaceStyle")) {
        return surface_style(e);
    }
    return representation_item(e);
}

std::shared_ptr<taxonomy::collection> ifc_mapping::product(const express::entity& p) {
    auto out = make<taxonomy::collection>(p);
    const express::base placement = optional_instance(p, "ObjectPlacement");
    out->matrix = placement.expired() ? make<taxonomy::matrix4>()
                                      : make<taxonomy::matrix4>(local_placement(placement, length_unit_));
    return out;
}

// Matches exact names, so a subtype such as a tapered extrusion is refused rather than converted
// as its plain parent.
std::shared_ptr<taxonomy::geom_item> ifc_mapping::representation_item(const express::entity& item) {
    std::shared_ptr<taxonomy::geom_item> out;
    const std::string& name = entity_name(item);
    if (name == "IfcExtrudedAreaSolid") {
        auto extrusion = make<taxonomy::extrusion>(item);
        const express::base position = optional_instance(item, "Position");
        if (!position.expired()) {
            extrusion->matrix = make<taxonomy::matrix4>(axis_placement(position, length_unit_));
        }
        extrusion->basis = profile_face(item.get_value<express::base>("SweptArea"), length_unit_);
        // Direction ratios carry no unit and are passed on as written; only the depth is scaled to
        // metres.
        extrusion->direction = make<taxonomy::direction3>(direction(item.get_value<express::base>("ExtrudedDirection")));
        extrusion->depth = item.get_value<double>("Depth") * length_unit_;
        out = extrusion;
    } else if (name == "IfcFacetedBrep") {
        out = faceted_brep(item, length_unit_);
#ifdef KESTRUM_STANDIN_TESSELLATION
    } else if (name == "IfcTriangulatedFaceSet" || name == "IfcPolygonalFaceSet") {
        out = face_set(item, length_unit_);
#endif
    } else {
        unsupported(item);
    }
    // unsupported() does not return, so `out` is set whenever this line is reached.
    out->surface_style = item_style(item);
    return out;
}

// The first surface style found wins. A style assignment is opened one level to reach the styles
// it wraps; any other entry is its own single candidate.
std::shared_ptr<taxonomy::style> ifc_mapping::item_style(const express::entity& item) {
    for (const express::entity& styled : item.get_inverse("StyledByItem")) {
        for (const express::base& s : styled.get_value<std::vector<express::base>>("Styles")) {
            std::vector<express::base> candidates{s};
            if (is_exactly(s, "IfcPresentationStyleAssignment")) {
                candidates = express::entity(s).get_value<std::vector<express::base>>("Styles");
            }
            for (const express::base& c : candidates) {
                // Typed values (IfcNullStyle) and other kinds of presentation style carry no colour.
                if (c.declaration()->as_entity() != nullptr && is_exactly(c, "IfcSurfaceStyle")) {
                    // The static cast holds because map_uncached sends an exact IfcSurfaceStyle to
                    // surface_style. Calling map() in the middle of map_nested is no problem for
                    // the work list, which is local to that call.
                    return std::static_pointer_cast<taxonomy::style>(map(c));
                }
            }
        }
    }
    return nullptr;
}

// Colour comes from the first shading element, renderings included as its subtype. A style without
// one is still returned, with its name and instance but no colour set from the file.
std::shared_ptr<taxonomy::style> ifc_mapping::surface_style(const express::entity& style) {
    auto out = make<taxonomy::style>(style.get_value<std::string>("Name", ""));
    out->instance = style;
    for (const express::base& element : style.get_value<std::vector<express::base>>("Styles")) {
        if (element.declaration()->as_entity() == nullptr || !element.declaration()->is("IfcSurfaceStyleShading")) {
            continue;
        }
        const express::entity shading(element);
        const express::entity colour = shading.get_value<express::base>("SurfaceColour");
        out->diffuse = taxonomy::colour(colour.get_value<double>("Red"), colour.get_value<double>("Green"),
                                        colour.get_value<double>("Blue"));
        // Transparency sits on the shading from IFC4 on, on the rendering before.
        const bool has_transparency = shading.declaration()->as_entity()->attribute_index("Transparency") >= 0;
        // The attribute may be absent from the schema or present and null; in both cases the
        // transparency keeps its default.
        if (has_transparency && !is_null(shading, "Transparency")) {
            out->transparency = shading.get_value<double>("Transparency");
        }
        break;
    }
    return out;
}

// Tasks are appended to what the caller already has, while `index` counts from 0 for this call:
// with four tasks present, the first new one sits at position 4 with index 0. If #10 and #20 share
// a body and #30 uses it too but has openings to subtract, the result is one task for #10 and #20
// and another for #30.
void ifc_mapping::get_representations(std::vector<geometry_conversion_task>& tasks,
                                      const std::vector<representation_filter>& filters) {
    const kestrum::impl::held_cancellation held;
    std::vector<express::base> products = file_->instances_by_type("IfcProduct");
    std::sort(products.begin(), products.end(), by_id);
    std::map<std::uint32_t, std::size_t> task_of_representation;
    const std::size_t first = tasks.size();
    for (const express::entity p : products) {
        if (p.declaration()->is("IfcFeatureElementSubtraction")) {
            continue;
        }
        if (!std::all_of(filters.begin(), filters.end(), [&](const representation_filter& f) { return f(p); })) {
            continue;
        }
        const express::base body = body_representation(p);
        if (body.expired()) {
            continue;
        }
        const auto new_task = [&] {
            geometry_conversion_task task;
            task.index = static_cast<int>(tasks.size() - first);
            task.representation = body;
            tasks.push_back(std::move(task));
            return tasks.size() - 1;
        };
        if (subtracts_openings(p)) {
            // This task is not entered in task_of_representation, so no later product can join it
            // and inherit its openings.
            tasks[new_task()].products.push_back(p);
            continue;
        }
        // The size taken before the push is the position new_task is about to fill. The map stores
        // positions in `tasks`, not task indexes, and these differ when the vector did not start
        // empty.
        const auto [at, added] = task_of_representation.emplace(body.id(), tasks.size());
        if (added) {
            new_task();
        }
        tasks[at->second].products.push_back(p);
    }
}

// Products get no layer sets or styles of their own from this mapping, so openings are all that
// can make a product's conversion differ from that of another product of the same representation.
bool ifc_mapping::subtracts_openings(const base& product) {
    if (settings_.get<settings_detail::DisableOpeningSubtractions>().get()) {
        return false;
    }
    const std::size_t openings = find_openings(product).size();
    const auto& max_voids = settings_.get<settings_detail::MaxVoidsPerElement>();
    const int limit = max_voids.value ? *max_voids.value : 0;
    return openings != 0 && (limit <= 0 || openings <= static_cast<std::size_t>(limit));
}

// The relations are tried in order and the first that yields a parent decides, so an aggregated
// element gives its aggregate even if it is also contained in a storey. An opening that is neither
// aggregated nor contained reaches the last row and gives the element it voids.
express::base ifc_mapping::get_parent(const base& product, bool) {
    const kestrum::impl::held_cancellation held;
    const express::entity e(product);
    if (e.expired()) {
        return {};
    }
    for (const auto& [entity, inverse, attribute] :
         {std::tuple{"IfcObjectDefinition", "Decomposes", "RelatingObject"},
          std::tuple{"IfcElement", "ContainedInStructure", "RelatingStructure"},
          std::tuple{"IfcFeatureElementSubtraction", "VoidsElements", "RelatingBuildingElement"}}) {
        const auto parents = related(e, entity, inverse, attribute);
        if (!parents.empty()) {
            return parents.front();
        }
    }
    return {};
}

std::vector<express::base> ifc_mapping::find_openings(const base& instance) {
    const kestrum::impl::held_cancellation held;
    const express::entity e(instance);
    if (e.expired()) {
        return {};
    }
    auto openings = related(e, "IfcElement", "HasOpenings", "RelatedOpeningElement");
    std::sort(openings.begin(), openings.end(), by_id);
    return openings;
}

express::base ifc_mapping::get_opening_body(const base& opening) {
    const express::entity e(opening);
    return e.expired() ? express::base() : body_representation(e);
}

} // namespace kestrum::geom::standin
