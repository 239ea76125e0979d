#pragma once

// A chain of kernels: each item goes to the first component that converts it; layer sets and
// openings go to the first component able to do them.

#include "kestrum/abstract_kernel.h"

#include <memory>
#include <string>
#include <vector>

namespace kestrum {
class file;
}

namespace kestrum::geom {
class abstract_mapping;
}

namespace kestrum::geom::kernels {

class hybrid_kernel : public abstract_kernel {
public:
    // Takes the components and makes a mapping of its own for the file's schema.
    hybrid_kernel(const std::string& name, kestrum::file* file, geom::settings& settings,
                  std::vector<std::unique_ptr<abstract_kernel>>&& components, kestrum::logger& logger);
    ~hybrid_kernel() override;

    bool convert(item_ptr item, results& out) override;
    bool supports_boolean_operations() const override;
    bool apply_layerset(results& r, const layerset_information& info) override;
    bool apply_folded_layerset(results& r, const layerset_information& info,
                               const std::map<express::base, layerset_information>& parts) override;
    bool convert_openings(const express::base& product,
                          const std::vector<std::pair<item_ptr, taxonomy::matrix4>>& openings, const results& shapes,
                          const taxonomy::matrix4& placement, results& out) override;
    abstract_kernel* clone(kestrum::logger& log) const override;

    const std::vector<std::unique_ptr<abstract_kernel>>& components() const { return components_; }
    const abstract_mapping& mapping() const { return *mapping_; }

private:
    std::vector<std::unique_ptr<abstract_kernel>> components_;
    std::unique_ptr<abstract_mapping> mapping_;
    kestrum::file* file_;
};

} // namespace kestrum::geom::kernels
