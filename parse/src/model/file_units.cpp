#include <set>
#include <utility>
#include <vector>

#include "kestrum/exception.h"
#include "kestrum/library_call.h"
#include "kestrum/file.h"
#include "kestrum/schema.h"
#include "kestrum/utilities.h"

namespace kestrum {

namespace {

// Follows the unit components of conversion-based units: each one's ValueComponent scales the
// factor, down to an SI unit whose prefix scales it once more. A chain that comes back to a unit
// it passed stops there, so a malformed model cannot loop.
double component_factor(express::entity unit) {
    double factor = 1.0;
    std::set<express::base> passed;
    while (!unit.expired() && passed.insert(unit).second) {
        if (unit.declaration()->is("IfcConversionBasedUnit")) {
            const express::entity measure = unit.get_value<express::base>("ConversionFactor");
            const express::base value = measure.get_value<express::base>("ValueComponent");
            factor *= static_cast<double>(value.get_attribute_value(0));
            unit = measure.get_value<express::base>("UnitComponent");
            continue;
        }
        if (unit.declaration()->is("IfcSIUnit")) {
            const attribute_value prefix = unit.get("Prefix");
            if (!prefix.isNull()) {
                factor *= si_prefix_to_value(prefix);
            }
        }
        break;
    }
    return factor;
}

} // namespace

std::pair<express::base, double> file::get_unit(const std::string& unit_type) {
    const impl::library_call call;
    std::pair<express::base, double> result{express::base(), 1.0};
    std::vector<express::base> projects = instances_by_type(schema()->declaration_by_name("IfcProject"));
    if (projects.empty()) {
        try {
            projects = instances_by_type(schema()->declaration_by_name("IfcContext"));
        } catch (const exception&) {
            // A schema without contexts has only projects to ask.
        }
    }
    if (projects.empty()) {
        return result;
    }
    const express::entity project = projects.front();
    const express::entity assignment = project.get_value<express::base>("UnitsInContext");
    const std::vector<express::base> units = assignment.get_value<std::vector<express::base>>("Units");
    for (const express::entity unit : units) {
        if (unit.expired() || !unit.declaration()->is("IfcNamedUnit")) {
            continue;
        }
        if (unit.get_value<std::string>("UnitType") != unit_type) {
            continue;
        }
        if (unit.declaration()->is("IfcConversionBasedUnit") || unit.declaration()->is("IfcSIUnit")) {
            result.first = unit;
            result.second *= component_factor(unit);
        }
    }
    return result;
}

} // namespace kestrum
