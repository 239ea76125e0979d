#pragma once

// A model of the building schema with an in-process mapping and kernel driven by a script: which
// tasks there are, what each instance maps to, parents, openings and styles. The mapping builds
// fresh items for each mapping object (as a real mapping does for each worker) and keeps them, so
// one mapping hands out the same item for an instance every time.

#include "kestrum/abstract_kernel.h"
#include "kestrum/abstract_mapping.h"
#include "kestrum/element.h"
#include "kestrum/file.h"
#include "kestrum/iterator.h"
#include "kestrum/kernel_registry.h"
#include "kestrum/logger.h"
#include "kestrum/mapping_registry.h"
#include "kestrum/taxonomy.h"

#include "geometry/conversion/building_schema.h"
#include "geometry/conversion/element_values.h"
#include "geometry/conversion/payload_fixture.h"
#include "geometry/conversion/recording_shape.h"
#include "geometry/kernel/kernel_fixture.h"
#include "geometry/kernel/plugin_probe.h"

#include <cstdint>
#include <functional>
#include <map>
#include <regex>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrum::geom::test {

using item_builder = std::function<std::shared_ptr<taxonomy::item>(const express::base& instance)>;

struct script {
    struct task {
        int representation;
        std::vector<int> products;
    };
    std::vector<task> tasks;
    // get_representations throws this text after listing the tasks, when not empty.
    std::string tasks_error;
    std::map<int, item_builder> items;
    // Instances that map to the item of another instance (the same object within one mapping).
    std::map<int, int> same_item;
    // Instances whose mapping throws "Cannot map #<id>".
    std::set<int> unmappable;
    // Instances whose mapping throws something that is no std::exception.
    std::set<int> unmappable_oddly;
    std::map<int, int> parents;
    std::map<int, std::vector<int>> openings;
    std::map<int, int> opening_bodies;
    std::map<int, int> style_sources;
    std::map<int, int> style_owners;
    // Products with a layer set, by layer-set id.
    std::map<int, int> layersets;
    // Parents that are instances of another model.
    std::map<int, express::base> foreign_parents;
    // Each parent look-up also asks the model which instances refer to the product.
    bool query_references = false;
};

class scripted_mapping : public abstract_mapping {
public:
    using base = express::base;

    scripted_mapping(const geom::settings& s, kestrum::file* file, const script& plan)
        : abstract_mapping(s), file_(file), plan_(plan) {}

    std::shared_ptr<taxonomy::item> map(const base& instance) override {
        const int id = static_cast<int>(instance.id());
        if (plan_.unmappable.count(id)) {
            throw std::runtime_error("Cannot map #" + std::to_string(id));
        }
        if (plan_.unmappable_oddly.count(id)) {
            throw id;
        }
        const auto alias = plan_.same_item.find(id);
        if (alias != plan_.same_item.end()) {
            return map(file_->instance_by_id(alias->second));
        }
        auto& kept = made_[id];
        if (!kept) {
            const auto builder = plan_.items.find(id);
            if (builder == plan_.items.end()) {
                return nullptr;
            }
            kept = builder->second(instance);
        }
        return kept;
    }
    void get_representations(std::vector<geometry_conversion_task>& tasks,
                             const std::vector<representation_filter>&) override {
        for (const auto& t : plan_.tasks) {
            geometry_conversion_task task;
            task.index = static_cast<int>(tasks.size());
            task.representation = file_->instance_by_id(t.representation);
            for (int p : t.products) {
                task.products.push_back(file_->instance_by_id(p));
            }
            tasks.push_back(std::move(task));
        }
        if (!plan_.tasks_error.empty()) {
            throw std::runtime_error(plan_.tasks_error);
        }
    }
    base get_parent(const base& product, bool) override {
        if (plan_.query_references && !product.expired()) {
            file_->instances_by_reference(static_cast<int>(product.id()));
        }
        const auto foreign = plan_.foreign_parents.find(static_cast<int>(product.id()));
        return foreign != plan_.foreign_parents.end() ? foreign->second : look_up(plan_.parents, product);
    }
    std::vector<base> find_openings(const base& product) override {
        std::vector<base> found;
        const auto at = plan_.openings.find(static_cast<int>(product.id()));
        if (at != plan_.openings.end()) {
            for (int id : at->second) {
                found.push_back(file_->instance_by_id(id));
            }
        }
        return found;
    }
    void initialize_settings() override {}
    bool get_layerset_information(const base& product, layerset_information&, int& id) override {
        const auto at = plan_.layersets.find(static_cast<int>(product.id()));
        if (at == plan_.layersets.end()) {
            return false;
        }
        id = at->second;
        return true;
    }
    bool get_folded_layerset_parts(const base&, std::vector<std::tuple<connection_type, connection_type, base>>&) override {
        return false;
    }
    base get_style_owner(const base& product) override { return look_up(plan_.style_owners, product); }
    base get_style_source(const base& object) override { return look_up(plan_.style_sources, object); }
    base get_opening_body(const base& opening) override { return look_up(plan_.opening_bodies, opening); }

private:
    base look_up(const std::map<int, int>& table, const base& instance) {
        if (instance.expired()) {
            return base();
        }
        const auto at = table.find(static_cast<int>(instance.id()));
        return at == table.end() ? base() : file_->instance_by_id(at->second);
    }

    kestrum::file* file_;
    const script& plan_;
    std::map<int, std::shared_ptr<taxonomy::item>> made_;
};

struct scene_kernel_options {
    enum class openings { subtract, fail_losing_shapes, fail_keeping_shapes, throw_error };
    openings opening_outcome = openings::subtract;
    bool clone_throws = false;
    // Called on the thread that clones the kernel, before it clones.
    std::function<void()> on_clone;
    bool unify_throws = false;
    // Shapes whose triangulation or serialisation throws.
    bool failing_shapes = false;
};

// A shape whose triangulation and serialisation throw.
class failing_shape : public recording_shape {
public:
    using recording_shape::recording_shape;
    void triangulate_into(geom::settings, const taxonomy::matrix4&, triangulation*, int, int, logger&) const override {
        throw std::runtime_error("Cannot triangulate");
    }
    void serialize(const taxonomy::matrix4&, std::string&) const override { throw std::runtime_error("Cannot serialise"); }
    conversion_result_shape* add_to_compound(conversion_result_shape*) const override { return new failing_shape(*this); }
    conversion_result_shape* moved(std::shared_ptr<taxonomy::matrix4>) const override { return new failing_shape(*this); }
};

// Converts shells of planar convex faces into triangle shapes; everything else is left to the
// kernel interface.
class scene_kernel : public kernels::abstract_kernel {
public:
    using abstract_kernel::convert_impl;

    scene_kernel(const geom::settings& s, kestrum::logger& log, const scene_kernel_options& options)
        : abstract_kernel("scene", s, log), options_(options) {}

    bool supports_boolean_operations() const override { return true; }

    bool convert_impl(std::shared_ptr<taxonomy::shell> item, results& out) override {
        std::vector<Eigen::Vector3d> points;
        for (const auto& f : item->children) {
            std::vector<Eigen::Vector3d> corners;
            for (const auto& e : f->children.front()->children) {
                corners.push_back(std::get<std::shared_ptr<taxonomy::point3>>(e->start)->ccomponents());
            }
            for (std::size_t i = 1; i + 1 < corners.size(); ++i) {
                points.insert(points.end(), {corners[0], corners[i], corners[i + 1]});
            }
        }
        conversion_result r;
        // The model instance, as a real kernel reports it: the same on every run.
        r.item_id = item->instance.expired() ? 0 : static_cast<int>(item->instance.id());
        r.placement = item->matrix ? item->matrix : taxonomy::make<taxonomy::matrix4>();
        r.shape = options_.failing_shapes ? std::make_shared<failing_shape>(points, nullptr, true)
                                          : std::make_shared<recording_shape>(points, nullptr, true);
        r.style = item->surface_style;
        out.push_back(r);
        return true;
    }

    bool convert_openings(const express::base&, const std::vector<std::pair<item_ptr, taxonomy::matrix4>>& openings,
                          const results& shapes, const taxonomy::matrix4&, results& out) override {
        using o = scene_kernel_options::openings;
        switch (options_.opening_outcome) {
        case o::subtract:
            // Stands for the subtraction: one result per opening is dropped, at least one kept.
            out.assign(shapes.begin(), shapes.end());
            out.resize(std::max<std::size_t>(1, shapes.size() > openings.size() ? shapes.size() - openings.size() : 1));
            return true;
        case o::fail_losing_shapes:
            return false;
        case o::fail_keeping_shapes:
            out = shapes;
            return false;
        case o::throw_error:
            throw std::runtime_error("Boolean failed");
        }
        return false;
    }

    bool apply_layerset(results&, const layerset_information&) override { return true; }

    bool unify_shapes(const results& in, results& out) override {
        if (options_.unify_throws) {
            throw std::runtime_error("Cannot unify");
        }
        out = in;
        return true;
    }

    abstract_kernel* clone(kestrum::logger& log) const override {
        if (options_.on_clone) {
            options_.on_clone();
        }
        if (options_.clone_throws) {
            throw std::runtime_error("Kernel clone refused");
        }
        return new scene_kernel(settings(), log, options_);
    }

private:
    scene_kernel_options options_;
};

// A closed box shell between two corners, its faces turned outwards.
inline std::shared_ptr<taxonomy::shell> box(const Eigen::Vector3d& lo, const Eigen::Vector3d& hi,
                                            const express::base& instance = express::base()) {
    auto s = taxonomy::make<taxonomy::shell>(instance);
    s->closed = true;
    const auto corner = [&](int x, int y, int z) {
        return Eigen::Vector3d(x ? hi.x() : lo.x(), y ? hi.y() : lo.y(), z ? hi.z() : lo.z());
    };
    const int faces[6][4][3] = {{{0, 0, 0}, {0, 1, 0}, {1, 1, 0}, {1, 0, 0}}, {{0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}},
                                {{0, 0, 0}, {1, 0, 0}, {1, 0, 1}, {0, 0, 1}}, {{0, 1, 0}, {0, 1, 1}, {1, 1, 1}, {1, 1, 0}},
                                {{0, 0, 0}, {0, 0, 1}, {0, 1, 1}, {0, 1, 0}}, {{1, 0, 0}, {1, 1, 0}, {1, 1, 1}, {1, 0, 1}}};
    for (const auto& f : faces) {
        auto l = taxonomy::make<taxonomy::loop>();
        l->exterior = true;
        for (int i = 0; i < 4; ++i) {
            const auto* a = f[i];
            const auto* b = f[(i + 1) % 4];
            auto e = taxonomy::make<taxonomy::edge>();
            e->start = taxonomy::make<taxonomy::point3>(corner(a[0], a[1], a[2]));
            e->end = taxonomy::make<taxonomy::point3>(corner(b[0], b[1], b[2]));
            l->children.push_back(e);
        }
        auto fc = taxonomy::make<taxonomy::face>();
        fc->children.push_back(l);
        s->children.push_back(fc);
    }
    return s;
}

inline std::shared_ptr<taxonomy::matrix4> placed_at(const Eigen::Matrix4d& m) { return taxonomy::make<taxonomy::matrix4>(m); }

// A product's item: an empty collection standing at `m`.
inline item_builder product_at(const Eigen::Matrix4d& m) {
    return [m](const express::base& instance) {
        auto c = taxonomy::make<taxonomy::collection>(instance);
        c->matrix = placed_at(m);
        return c;
    };
}

// A representation's item: a collection of one unit box (or a box between the given corners).
inline item_builder unit_box(const Eigen::Vector3d& lo = Eigen::Vector3d::Zero(),
                             const Eigen::Vector3d& hi = Eigen::Vector3d::Ones()) {
    return [lo, hi](const express::base& instance) {
        auto c = taxonomy::make<taxonomy::collection>(instance);
        c->children.push_back(box(lo, hi));
        return c;
    };
}

inline item_builder surface_style(double r, double g, double b) {
    return [r, g, b](const express::base& instance) {
        auto s = taxonomy::make<taxonomy::style>("style");
        s->instance = instance;
        s->diffuse = taxonomy::colour(r, g, b);
        return s;
    };
}

// A GlobalId text made from an instance id.
inline std::string guid_of(int id) {
    static const char alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_$";
    std::string text(22, '0');
    for (int i = 21, n = id; i > 0 && n > 0; --i, n /= 64) {
        text[i] = alphabet[n % 64];
    }
    return text;
}

// The model, the script, and the names under which the scripted mapping and the scene kernel
// are bound in the process.
class scene {
public:
    static constexpr const char* kernel_name = "scene-test";

    scene() : file(&building_schema(), filetype::spf, "", log) { bind(); }
    // A model without storage, for opening a file into.
    explicit scene(const uninitialized_tag& tag) : file(tag, log) { bind(); }

    void bind() {
        impl::mapping_implementations().bind(building_schema().name(), [this](kestrum::file* f, geom::settings& s, kestrum::logger&) {
            return new scripted_mapping(s, f, plan);
        });
        kernels::kernel_registry_instance().bind({kernel_name, false},
                                                 [this](kestrum::file*, geom::settings& s, kestrum::logger& l) {
                                                     return new scene_kernel(s, l, kernel);
                                                 },
                                                 plugin::module());
    }

    // An IfcRoot instance with a GlobalId made from its id and the given name.
    express::base product(const std::string& entity, int id, const std::string& name = "") {
        express::base p = file.create(file.schema()->declaration_by_name(entity), id);
        p.set_attribute_value("GlobalId", guid_of(id));
        if (!name.empty()) {
            p.set_attribute_value("Name", name);
        }
        return p;
    }

    // A product standing at `m`.
    express::base product_at(const std::string& entity, int id, const Eigen::Matrix4d& m = Eigen::Matrix4d::Identity()) {
        express::base p = product(entity, id);
        plan.items[id] = test::product_at(m);
        return p;
    }

    // A shape representation "Body" mapping to what `builder` makes.
    express::base representation(int id, item_builder builder, const std::string& identifier = "Body") {
        express::base r = file.create(file.schema()->declaration_by_name("IfcShapeRepresentation"), id);
        r.set_attribute_value("RepresentationIdentifier", identifier);
        plan.items[id] = std::move(builder);
        return r;
    }

    express::base add(const std::string& entity, int id) {
        return file.create(file.schema()->declaration_by_name(entity), id);
    }

    std::unique_ptr<iterator> make_iterator(int threads) {
        return std::make_unique<iterator>(&file, settings, kernel_name, threads, log);
    }

    buffered_logger log;
    kestrum::file file;
    script plan;
    scene_kernel_options kernel;
    geom::settings settings;
};

// Walls #1 to #n standing at (i, 0, 0), each with its own box representation #101 to #100 + n,
// one task each.
inline void walls(scene& sc, int n) {
    for (int i = 1; i <= n; ++i) {
        sc.product_at("IfcWall", i, translation(i, 0, 0));
        sc.representation(100 + i, unit_box());
        sc.plan.tasks.push_back({100 + i, {i}});
    }
}

inline std::vector<int> ids(const std::vector<std::unique_ptr<element>>& elements) {
    std::vector<int> found;
    for (const auto& e : elements) {
        found.push_back(e->id);
    }
    return found;
}

// A message text without the GlobalId of the product being converted.
inline std::string without_product(const std::string& text) {
    static const std::regex product(R"(^\{[^}]*\} )");
    return std::regex_replace(text, product, "");
}

// The texts of the messages with that code.
inline std::vector<std::string> texts(const kestrum::logger& log, const std::string& code) {
    std::vector<std::string> found;
    for (const auto& m : messages(log)) {
        if (m.code == code) {
            found.push_back(without_product(m.text));
        }
    }
    return found;
}

// "<code> <text>" of every message.
inline std::vector<std::string> coded(const kestrum::logger& log) {
    std::vector<std::string> found;
    for (const auto& m : messages(log)) {
        found.push_back(m.code + " " + without_product(m.text));
    }
    return found;
}

} // namespace kestrum::geom::test
