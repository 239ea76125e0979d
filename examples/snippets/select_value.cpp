/*
 * Reads the typed value behind a property's select attribute and prints it, then swaps in a newly
 * made value and overwrites another entity's GlobalId.
 */
#include <iostream>
#include <string>

#include "kestrum/file.h"
#include "kestrum/global_id.h"
#include "kestrum/schema.h"

// `property` is an IfcPropertySingleValue whose NominalValue is IFCLABEL('x'), `wall` an IfcWall.
void relabel(kestrum::file& model, express::entity property, express::entity wall) {
    const express::base value = property.get_value<express::base>("NominalValue");
    const std::string type = value.declaration()->name();                            // "IfcLabel"
    const std::string text = static_cast<std::string>(value.get_attribute_value(0)); // "x"
    std::cout << type << " " << text << "\n";

    // The type travels with the value, so "y" is first wrapped in an IfcLabel instance, at index
    // 0.
    express::base label = model.create(model.schema()->declaration_by_name("IfcLabel"));
    label.set_attribute_value(0, std::string("y"));
    property.set_attribute_value("NominalValue", label);
    // Dereferences the model's logger, which must therefore be set.
    wall.set_attribute_value("GlobalId", std::string(kestrum::global_id(*model.logger)));
}
