/*
 * Each conversion that the options switch on goes through one private helper, which notes the
 * item's identity and appends one result whose shape holds just the backend name; a kind left off
 * falls through to the base class. Operations on whole products add a line to a journal held by
 * shared pointer, so a kernel, its clones and whoever passed the journal in see one sequence of
 * calls. The list of converted items belongs to the single kernel object instead.
 */
#pragma once

// A kernel for the tests, used in process and inside the test kernel plug-ins. It converts edges,
// loops and shells when told to, into shapes that carry its backend name, and notes in a shared journal
// which product-level operations reached it.

#include "kestrum/abstract_kernel.h"
#include "kestrum/opaque_number.h"
#include "kestrum/taxonomy.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrum::geom::test {

// A shape that knows only which kernel made it.
class named_shape : public conversion_result_shape {
public:
    explicit named_shape(std::string kernel) : kernel_(std::move(kernel)) {}

    // The view points into this shape's own string, so it is valid only as long as the shape
    // lives.
    std::string_view kernel_name() const override { return kernel_; }
    void triangulate_into(geom::settings, const taxonomy::matrix4&, triangulation*, int, int, logger&) const override {}
    void serialize(const taxonomy::matrix4&, std::string& out) const override { out = kernel_; }
    bool is_closed() const override { return false; }
    opaque_number area() const override { return opaque_number(); }
    opaque_number volume() const override { return opaque_number(); }
    conversion_result_shape* to_compound() override { return this; }
    // The argument is ignored: the result is a fresh shape with this one's name, allocated here
    // and handed back as a raw pointer.
    conversion_result_shape* add_to_compound(conversion_result_shape*) const override { return new named_shape(kernel_); }
    conversion_result_shape* moved(std::shared_ptr<taxonomy::matrix4>) const override { return new named_shape(kernel_); }
    void projected_areas(const std::shared_ptr<taxonomy::matrix4>&, double&, double&, double&, double) const override {}

private:
    std::string kernel_;
};

// With every default kept, the kernel leaves all conversions to the base class. `throws` is looked
// at only for kinds that are switched on, because the helper that makes the shapes tests it.
struct kernel_options {
    bool edges = false;
    bool loops = false;
    bool shells = false;
    bool booleans = false;
    // Every conversion throws std::runtime_error "<backend> failed".
    bool throws = false;
    // What apply_layerset answers; nullopt: the default, which throws.
    std::optional<bool> layerset;
};

// Kernels that convert one kind of item only.
inline kernel_options edges_only() {
    kernel_options o;
    o.edges = true;
    return o;
}

inline kernel_options loops_only() {
    kernel_options o;
    o.loops = true;
    return o;
}

inline kernel_options shells_only() {
    kernel_options o;
    o.shells = true;
    return o;
}

class test_kernel : public kernels::abstract_kernel {
public:
    using abstract_kernel::convert_impl;

    // The default journal is made anew at each call, so kernels constructed without one don't
    // share their notes.
    test_kernel(const std::string& name, const geom::settings& s, kestrum::logger& log, kernel_options options,
                std::shared_ptr<std::vector<std::string>> journal = std::make_shared<std::vector<std::string>>())
        : abstract_kernel(name, s, log), options_(options), journal_(std::move(journal)) {}

    bool supports_boolean_operations() const override { return options_.booleans; }

    bool convert_impl(std::shared_ptr<taxonomy::edge> item, results& out) override {
        return options_.edges ? make(*item, out) : abstract_kernel::convert_impl(item, out);
    }
    bool convert_impl(std::shared_ptr<taxonomy::loop> item, results& out) override {
        return options_.loops ? make(*item, out) : abstract_kernel::convert_impl(item, out);
    }
    bool convert_impl(std::shared_ptr<taxonomy::shell> item, results& out) override {
        return options_.shells ? make(*item, out) : abstract_kernel::convert_impl(item, out);
    }

    // The note is written before the answer is chosen, so a call that ends in the base class's
    // exception is still in the journal.
    bool apply_layerset(results& r, const layerset_information& info) override {
        journal_->push_back("layerset " + backend);
        return options_.layerset ? *options_.layerset : abstract_kernel::apply_layerset(r, info);
    }
    // Passes the shapes through uncut, replacing whatever `out` held; the openings themselves are
    // not looked at.
    bool convert_openings(const express::base&, const std::vector<std::pair<item_ptr, taxonomy::matrix4>>&,
                          const results& shapes, const taxonomy::matrix4&, results& out) override {
        journal_->push_back("openings " + backend);
        out = shapes;
        return true;
    }
    // The clone writes to the same journal under the same name, but its `converted` list starts
    // empty.
    abstract_kernel* clone(kestrum::logger& log) const override {
        return new test_kernel(backend, settings(), log, options_, journal_);
    }

    // Conversions so far, by item identity.
    std::vector<std::uint32_t> converted;

private:
    // The test for `throws` comes first, so a failed conversion changes neither `converted` nor
    // `out`.
    bool make(const taxonomy::item& item, results& out) {
        if (options_.throws) {
            throw std::runtime_error(backend + " failed");
        }
        converted.push_back(item.identity);
        conversion_result r;
        r.item_id = static_cast<int>(item.identity);
        r.placement = taxonomy::make<taxonomy::matrix4>();
        r.shape = std::make_shared<named_shape>(backend);
        if (const auto* g = dynamic_cast<const taxonomy::geom_item*>(&item)) {
            r.style = g->surface_style;
        }
        out.push_back(r);
        return true;
    }

    kernel_options options_;
    std::shared_ptr<std::vector<std::string>> journal_;
};

} // namespace kestrum::geom::test
