/*
 * Copies an instance from one model into another of the same schema, with what it refers to, and
 * points the copied references at the copies. add_entity settles the simple cases itself and
 * otherwise runs one instance_copier inside one edit. The copier goes depth first over a stack of
 * its own, so references are copied before the instance that holds them. Finished copies are
 * entered in the target's copied_instances, which outlasts the call, so a shared instance is
 * copied once. References that close a cycle are written after the last copy is made.
 */
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include <boost/dynamic_bitset.hpp>
#include <boost/logic/tribool.hpp>

#include "threads/forced_unwind.h"
#include "kestrum/exception.h"
#include "kestrum/file.h"
#include "kestrum/instance_data.h"
#include "kestrum/logger.h"
#include "kestrum/schema.h"
#include "kestrum/traversal.h"
#include "model/storage_dispatch.h"
#include "kestrum/library_call.h"

namespace kestrum {

namespace {

// Thrown inside finish, this ends the copy of one instance: copy drops its frame and cuts the
// referrer short, which fails in turn if it needs the missing copy, until the outermost frame
// rethrows.
[[noreturn]] void throw_unmapped() { throw exception("Unable to map instance to file"); }

// The declaration an attribute's values are declared as, aggregation levels stripped; null for a
// simple type or an instance of a type declaration.
const declaration* named_declaration(const entity* ent, std::size_t i) {
    if (!ent) {
        return nullptr;
    }
    const parameter_type* type = ent->attribute_by_index(i)->type();
    // A LIST OF LIST OF IfcLengthMeasure takes two turns here and ends at IfcLengthMeasure, so
    // nested lists are recognised like a single value.
    while (const aggregation_type* aggregate = type->as_aggregation_type()) {
        type = aggregate->element_type();
    }
    const named_type* named = type->as_named_type();
    return named ? named->referenced_declaration() : nullptr;
}

// The copy of one source instance while add_entity works on it: its references are copied first,
// each through a frame of its own on an explicit stack, so a long chain of references never
// deepens the call stack.
struct copy_frame {
    express::base source;
    // The id the caller asked for; frames pushed for references carry -1, which asks for no
    // particular id.
    int id;
    std::vector<express::base> forward;
    std::size_t next = 0;
    // An error while copying the references ended that step.
    bool cut_short = false;
};

// An attribute of a finished copy that refers to an instance whose copy was not made yet because
// the references run in a cycle back to it; written once the whole call has made its copies.
struct deferred_attribute {
    express::base source;
    express::base copy;
    std::size_t index;
};

// Holds the state of a single add_entity call. made_ and deferred_ are filled but not cleared, so
// one object serves one call of copy.
class instance_copier {
public:
    explicit instance_copier(file& target) : target_(target) {}

    // Take A and B that refer to each other. A is pushed, then B, whose reference to A is skipped
    // because A is under way. B finishes first with that attribute deferred and goes into made_. A
    // then finds B there and finishes, and write_deferred gives B's attribute the copy of A before
    // A's copy is returned.
    express::base copy(const express::base& instance, int id) {
        push(instance, id);
        for (;;) {
            // Fetched anew on each turn, since push can move the frames to other memory.
            copy_frame& frame = frames_.back();
            if (!frame.cut_short && frame.next < frame.forward.size()) {
                // Held by value and counted as visited before push, after which frame may dangle.
                const express::base reference = frame.forward[frame.next++];
                const std::uint32_t identity = reference.identity();
                // A reference back to an instance whose copy is under way is mapped once that
                // copy exists instead of being copied again.
                if (same_(reference, frame.source) || target_.copied_instances.count(identity) ||
                    made_.count(identity) || under_way_.count(identity)) {
                    // A reference to the source itself is skipped too, but copy_references refuses
                    // it later.
                    continue;
                }
                push(reference, -1);
                continue;
            }
            express::base made;
            try {
                // A frame that was cut short is finished as well: it succeeds if the copies it
                // needs exist and throws otherwise.
                made = finish(frame);
            } catch (...) {
                impl::pass_on_forced_unwind();
                // Read before pop_back destroys the frame. An identity left behind would make
                // later references wait for a copy that never comes.
                under_way_.erase(frame.source.identity());
                frames_.pop_back();
                if (frames_.empty()) {
                    throw;
                }
                cut_short(frames_.back());
                continue;
            }
            under_way_.erase(frame.source.identity());
            frames_.pop_back();
            if (frames_.empty()) {
                write_deferred();
                return made;
            }
        }
    }

private:
    void push(const express::base& instance, int id) {
        // The frame goes on the stack before traverse runs, so that a failure there has a frame to
        // mark as cut short.
        frames_.push_back(copy_frame{instance, id, {}, 0, false});
        under_way_.insert(instance.identity());
        try {
            std::vector<express::base> reached = kestrum::traverse(instance, 1);
            // The traversal lists the instance itself first; what follows are its direct
            // references.
            frames_.back().forward.assign(reached.begin() + 1, reached.end());
        } catch (...) {
            impl::pass_on_forced_unwind();
            cut_short(frames_.back());
        }
    }

    void cut_short(copy_frame& frame) {
        target_.logger->message(logger::error, "Failed to visit forward references of", frame.source);
        frame.cut_short = true;
    }

    // Works in two passes: plain values first, then references and lengths. It leaves frames_
    // alone, so frame stays valid throughout.
    express::base finish(const copy_frame& frame) {
        const declaration* decl = frame.source.declaration();
        express::base made = target_.create(decl, frame.id);
        const entity* ent = decl->as_entity();
        // An instance of a type declaration holds one value, at index 0.
        const std::size_t count = ent ? ent->attribute_count() : 1;
        if (ent && count == 0) {
            enter(frame.source, made);
            return made;
        }
        for (std::size_t i = 0; i < count; ++i) {
            // Lengths are copied unscaled here and overwritten by the second pass.
            copy_plain_value(frame.source.get_attribute_value(i), made, i);
        }
        // Stays empty until the first length attribute, so units are looked up at most once per
        // instance, and not at all for one without lengths. With scaling off it is 1 from the
        // start.
        std::optional<double> factor;
        if (!target_.scale_length_units_on_add) {
            factor = 1.0;
        }
        bool deferred = false;
        for (std::size_t i = 0; i < count; ++i) {
            // Read from the source again, not from the copy, so that scaling starts from the
            // original number.
            const attribute_value value = frame.source.get_attribute_value(i);
            const argument_type kind = value.type();
            if (kind == argument_type::entity_instance || kind == argument_type::aggregate_of_entity_instance ||
                kind == argument_type::aggregate_of_aggregate_of_entity_instance) {
                if (!copy_references(frame.source, value, made, i)) {
                    deferred_.push_back({frame.source, made, i});
                    deferred = true;
                }
                continue;
            }
            const declaration* named = named_declaration(ent, i);
            if (!named) {
                continue;
            }
            if (!named->is(*target_.schema()->declaration_by_name("IfcLengthMeasure"))) {
                continue;
            }
            if (!factor) {
                factor = length_factor(frame.source);
            }
            scale_lengths(value, made, i, *factor);
        }
        if (deferred) {
            // Kept out of copied_instances while a reference is open, yet visible to
            // copy_references, so that instances further up the stack can already point at it.
            made_.emplace(frame.source.identity(), made);
        } else {
            enter(frame.source, made);
        }
        return made;
    }

    // The kind of the stored value picks the conversion, so it is written back as the type it was
    // read as. A kind not listed becomes blank.
    static void copy_plain_value(const attribute_value& value, express::base& made, std::size_t i) {
        switch (value.type()) {
        case argument_type::derived:
            made.set_attribute_value(i, derived{});
            break;
        case argument_type::integer:
            made.set_attribute_value(i, static_cast<long long>(value));
            break;
        case argument_type::boolean:
            made.set_attribute_value(i, static_cast<bool>(value));
            break;
        case argument_type::logical:
            made.set_attribute_value(i, static_cast<boost::logic::tribool>(value));
            break;
        case argument_type::real:
            made.set_attribute_value(i, static_cast<double>(value));
            break;
        case argument_type::string:
            made.set_attribute_value(i, static_cast<std::string>(value));
            break;
        case argument_type::binary:
            made.set_attribute_value(i, static_cast<boost::dynamic_bitset<>>(value));
            break;
        case argument_type::enumeration:
            made.set_attribute_value(i, static_cast<enumeration_reference>(value));
            break;
        case argument_type::aggregate_of_integer:
            made.set_attribute_value(i, static_cast<std::vector<long long>>(value));
            break;
        case argument_type::aggregate_of_real:
            made.set_attribute_value(i, static_cast<std::vector<double>>(value));
            break;
        case argument_type::aggregate_of_string:
            made.set_attribute_value(i, static_cast<std::vector<std::string>>(value));
            break;
        case argument_type::aggregate_of_binary:
            made.set_attribute_value(i, static_cast<std::vector<boost::dynamic_bitset<>>>(value));
            break;
        case argument_type::aggregate_of_aggregate_of_integer:
            made.set_attribute_value(i, static_cast<std::vector<std::vector<long long>>>(value));
            break;
        case argument_type::aggregate_of_aggregate_of_real:
            made.set_attribute_value(i, static_cast<std::vector<std::vector<double>>>(value));
            break;
        case argument_type::entity_instance:
        case argument_type::aggregate_of_entity_instance:
        case argument_type::aggregate_of_aggregate_of_entity_instance:
        case argument_type::empty_aggregate:
        case argument_type::aggregate_of_empty_aggregate:
            // References are left to the second pass; for empty aggregates the copy keeps what
            // create gave it.
            break;
        default:
            made.set_attribute_value(i, blank{});
            break;
        }
    }

    // Writes the attribute with every reference redirected to its copy; false, writing nothing,
    // when a reference leads back to a copy still under way.
    bool copy_references(const express::base& source, const attribute_value& value, express::base& made,
                         std::size_t i) {
        // One open reference holds back the whole attribute: of a list of three with one still
        // under way, none is written, and write_deferred maps all three again.
        bool complete = true;
        auto map = [&](const express::base& element) {
            // An instance cannot be mapped while its own copy is being filled in.
            if (same_(element, source)) {
                throw_unmapped();
            }
            const std::uint32_t identity = element.identity();
            if (auto found = target_.copied_instances.find(identity); found != target_.copied_instances.end()) {
                return found->second;
            }
            // This copy still lacks an attribute, but its record exists and can be referred to.
            if (auto found = made_.find(identity); found != made_.end()) {
                return found->second;
            }
            // Neither copied nor on the stack: no copy is on its way, so deferring would not help.
            if (!under_way_.count(identity)) {
                throw_unmapped();
            }
            complete = false;
            return express::base();
        };
        switch (value.type()) {
        case argument_type::aggregate_of_aggregate_of_entity_instance: {
            std::vector<std::vector<express::base>> lists = value;
            for (auto& inner : lists) {
                for (express::base& element : inner) {
                    element = map(element);
                }
            }
            if (complete) {
                made.set_attribute_value(i, lists);
            }
            break;
        }
        case argument_type::aggregate_of_entity_instance: {
            std::vector<express::base> list = value;
            for (express::base& element : list) {
                element = map(element);
            }
            if (complete) {
                made.set_attribute_value(i, list);
            }
            break;
        }
        default: {
            const express::base mapped = map(value);
            if (complete) {
                made.set_attribute_value(i, mapped);
            }
            break;
        }
        }
        return complete;
    }

    // With a factor of 0.001, 2500 becomes 2.5 and the list 1000, 2000 becomes 1, 2. Other kinds
    // keep what the first pass wrote.
    static void scale_lengths(const attribute_value& value, express::base& made, std::size_t i, double factor) {
        switch (value.type()) {
        case argument_type::real:
            made.set_attribute_value(i, static_cast<double>(value) * factor);
            break;
        case argument_type::aggregate_of_real: {
            std::vector<double> values = value;
            for (double& v : values) {
                v *= factor;
            }
            made.set_attribute_value(i, values);
            break;
        }
        case argument_type::aggregate_of_aggregate_of_real: {
            std::vector<std::vector<double>> lists = value;
            for (auto& inner : lists) {
                for (double& v : inner) {
                    v *= factor;
                }
            }
            made.set_attribute_value(i, lists);
            break;
        }
        default:
            break;
        }
    }

    // Source lengths times this give target lengths: 1000 in a millimetre model is 1 in a metre one.
    double length_factor(const express::base& source) {
        std::pair<express::base, double> target_unit;
        try {
            target_unit = target_.get_unit("LENGTHUNIT");
        } catch (const exception&) {
            return 1.0;
        }
        std::pair<express::base, double> source_unit;
        try {
            source_unit = source.file()->get_unit("LENGTHUNIT");
        } catch (const exception&) {
            source_unit = {express::base(), 1.0};
        }
        // A missing unit on either side gives 1, so the numbers are copied unchanged.
        if (target_unit.first.expired() || source_unit.first.expired()) {
            return 1.0;
        }
        // A source unit of 0.001 and a target unit of 1 give 0.001; the other way round, 1 / 0.001
        // gives 1000.
        return source_unit.second / target_unit.second;
    }

    void write_deferred() {
        for (deferred_attribute& attribute : deferred_) {
            // The stack and under_way_ are empty by now, so each reference either finds its copy
            // or throws.
            if (!copy_references(attribute.source, attribute.source.get_attribute_value(attribute.index),
                                 attribute.copy, attribute.index)) {
                throw_unmapped();
            }
        }
        // A loop of its own, so that a failure above enters none of these unfinished copies. A
        // copy with two deferred attributes comes up twice, and the second emplace changes
        // nothing.
        for (const deferred_attribute& attribute : deferred_) {
            enter(attribute.source, attribute.copy);
        }
    }

    // From here on the copy counts as complete, and later calls of add_entity return it instead of
    // copying again.
    void enter(const express::base& source, const express::base& made) {
        target_.copied_instances.emplace(source.identity(), made);
    }

    file& target_;
    std::vector<copy_frame> frames_;
    // Identities of the source instances on the stack, whose copies do not exist yet.
    std::set<std::uint32_t> under_way_;
    // Copies made in this call that wait for a deferred attribute before they count as complete.
    std::unordered_map<std::uint32_t, express::base> made_;
    std::vector<deferred_attribute> deferred_;
    std::equal_to<express::base> same_;
};

} // namespace

// The id applies to the copy of the given instance alone, not to those of its references. It is
// ignored when the instance already belongs to this model or was copied earlier.
express::base file::add_entity(const express::base& instance, int id) {
    const impl::library_call call;
    if (instance.file() == this) {
        return instance;
    }
    const schema_definition* source_schema = instance.declaration()->owner_schema();
    // Schemas are compared by address, not by name, and schema() throws when this model has none.
    if (source_schema != schema()) {
        throw exception("Unabled to add instance from " + (source_schema ? source_schema->name() : std::string()) +
                        " schema to file with " + schema()->name() + " schema");
    }
    if (auto found = copied_instances.find(instance.identity()); found != copied_instances.end()) {
        return found->second;
    }
    try {
        return impl::as_one_edit(*this, [&] { return instance_copier(*this).copy(instance, id); });
    } catch (...) {
        // A copy into a store that fails part way leaves no copy behind: the records it made are
        // gone, and so are their entries here.
        std::erase_if(copied_instances, [](const auto& entry) { return entry.second.expired(); });
        throw;
    }
}

} // namespace kestrum
