// The chain of parent products attached to the elements the iterator hands out.

#include "conversion/parent_elements.h"

#include "threads/forced_unwind.h"
#include "conversion/iterator_engine.h"

#include "kestrum/converter.h"
#include "kestrum/file.h"
#include "kestrum/logger.h"
#include "kestrum/schema.h"
#include "kestrum/taxonomy.h"

#include <set>

namespace kestrum::geom {

// Builds an element without geometry from the file and the mapping. A failure is logged, not
// thrown, and the element keeps whatever was read before it, so the order of the look-ups matters:
// if mapping the instance fails, type, name, guid and parent_id are kept and only the placement is
// null.
std::unique_ptr<element> iterator::get_object(int id) {
    const impl::iterator_engine& engine = *engine_;
    std::string type;
    std::string name;
    std::string guid;
    int parent_id = -1;
    std::shared_ptr<taxonomy::matrix4> placement;
    express::base instance;
    try {
        instance = engine.file_->instance_by_id(id);
        type = instance.declaration()->name();
        // GlobalId and Name are attributes of IfcRoot, so other instances leave guid and name
        // empty.
        if (instance.declaration()->is("IfcRoot")) {
            const express::entity e(instance);
            guid = e.get_value<std::string>("GlobalId");
            name = e.get_value<std::string>("Name", std::string());
        }
        const express::base parent = engine.converter_->mapping->get_parent(instance, true);
        if (!parent.expired()) {
            parent_id = static_cast<int>(parent.id());
        }
        if (const auto g = taxonomy::dcast<taxonomy::geom_item>(engine.converter_->mapping->map(instance))) {
            placement = g->matrix;
        }
    } catch (const std::exception& e) {
        engine.logger_->message(kestrum::logger::error, "GEO", 58, e.what(), express::base());
    } catch (...) {
        // Comes before the logging so that a forced unwind, such as a glibc thread cancellation,
        // is not swallowed by the catch-all.
        kestrum::impl::pass_on_forced_unwind();
        engine.logger_->message(kestrum::logger::error, "GEO", 59, "Unknown error returning product", express::base());
    }
    // The look-up may have thrown before the instance was assigned, so this is tested before the
    // declaration is touched.
    const bool entity = !instance.expired() && instance.declaration()->as_entity();
    return std::make_unique<element>(engine.settings_, id, parent_id, name, type, guid, std::string(), placement,
                                     entity ? express::entity(instance) : express::entity());
}

void impl::attach_parents(iterator& it, kestrum::file& file, kestrum::logger& logger, element& e) {
    std::vector<std::unique_ptr<element>> chain;
    if (e.parent_id != -1) {
        try {
            chain.insert(chain.begin(), it.get_object(e.parent_id));
        } catch (const std::exception& ex) {
            logger.message(kestrum::logger::error, "GEO", 56, ex.what(), express::base());
        }
    }
    // A parent chain that comes back on itself ends where it would repeat.
    std::set<int> seen{e.id, e.parent_id};
    // Points at the element, not at its slot in the chain, so it stays valid when an insertion
    // moves the owning pointers.
    const element* s = chain.empty() ? nullptr : chain.front().get();
    // Stops at an element without a parent or at an id met before: if 5 has parent 7 and 7 has
    // parent 5, the chain ends after 7.
    while (s && s->parent_id != -1 && seen.insert(s->parent_id).second) {
        // A failed look-up ends the climb; the element keeps the parents found so far.
        try {
            const express::base ancestor = file.instance_by_id(s->parent_id);
            if (ancestor.declaration()->name() == "IfcProject") {
                break;
            }
            // Each further ancestor goes in front, which keeps the outermost first and makes it
            // the next one to climb from.
            chain.insert(chain.begin(), it.get_object(s->parent_id));
            s = chain.front().get();
        } catch (const std::exception& ex) {
            logger.message(kestrum::logger::error, "GEO", 57, ex.what(), express::base());
            break;
        }
    }
    e.set_parents(std::move(chain));
}

} // namespace kestrum::geom
