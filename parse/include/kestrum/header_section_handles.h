/*
 * Gives header data a typed C++ face in two shapes: three handles derive from express::entity and
 * expose named attributes, while two derive from express::base and wrap a single string. None of
 * them declares a data member, so converting a handle to its base loses no field added here. The
 * static Class() returns an entity declaration for the first shape and a type_declaration for the
 * second.
 */
#pragma once

#include <string>
#include <vector>

#include "kestrum/express.h"

namespace kestrum {
// Forward declarations are enough because Class() only returns references; code that uses the
// returned object's members needs the full definitions.
class entity;
class type_declaration;
} // namespace kestrum

// Typed handles of the header-section instances. Getters read through the attribute read view and
// fail as it fails (a getter on a NULL attribute throws its type-mismatch exception); setters and
// `initialize` write through express::base::set_attribute_value. `Class()` builds the header-section
// schema when it is not built yet.
namespace Header_section_schema {

class file_description : public express::entity {
public:
    using express::entity::entity;

    static const kestrum::entity& Class();

    std::vector<std::string> description() const;
    std::string implementation_level() const;

    void setdescription(const std::vector<std::string>& value);
    void setimplementation_level(const std::string& value);

    file_description initialize(std::vector<std::string> description, std::string implementation_level);
};

class file_name : public express::entity {
public:
    using express::entity::entity;

    static const kestrum::entity& Class();

    std::string name() const;
    std::string time_stamp() const;
    std::vector<std::string> author() const;
    std::vector<std::string> organization() const;
    std::string preprocessor_version() const;
    std::string originating_system() const;
    std::string authorization() const;

    void setname(const std::string& value);
    void settime_stamp(const std::string& value);
    void setauthor(const std::vector<std::string>& value);
    void setorganization(const std::vector<std::string>& value);
    void setpreprocessor_version(const std::string& value);
    void setoriginating_system(const std::string& value);
    void setauthorization(const std::string& value);

    // Neighbouring parameters share a type, so swapping name with time_stamp, or author with
    // organization, still compiles; keep arguments in the order of the getters.
    file_name initialize(std::string name, std::string time_stamp, std::vector<std::string> author,
                         std::vector<std::string> organization, std::string preprocessor_version,
                         std::string originating_system, std::string authorization);
};

class file_schema : public express::entity {
public:
    using express::entity::entity;

    static const kestrum::entity& Class();

    // The identifiers travel as plain strings, not as schema_name handles.
    std::vector<std::string> schema_identifiers() const;

    void setschema_identifiers(const std::vector<std::string>& value);

    file_schema initialize(std::vector<std::string> schema_identifiers);
};

class schema_name : public express::base {
public:
    using express::base::base;
    // Inheriting constructors does not bring in the base's copy constructor, so this one is needed
    // to build the handle from an express::base. It is not explicit, so the conversion also
    // happens implicitly in calls.
    schema_name(const express::base& instance) : express::base(instance) {}

    static const kestrum::type_declaration& Class();

    operator std::string() const;

    schema_name initialize(std::string value);
};

class time_stamp_text : public express::base {
public:
    using express::base::base;
    time_stamp_text(const express::base& instance) : express::base(instance) {}

    static const kestrum::type_declaration& Class();

    // Returns a fresh string, so the result does not change with later writes to the instance.
    operator std::string() const;

    time_stamp_text initialize(std::string value);
};

} // namespace Header_section_schema
