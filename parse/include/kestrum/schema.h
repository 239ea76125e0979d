#pragma once

#include "kestrum/plugin.h"

#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kestrum {

class schema_definition;
class schema_registry;
class type_declaration;
class select_type;
class enumeration_type;
class entity;
class named_type;
class simple_type;
class aggregation_type;

namespace impl {
std::recursive_mutex& registry_mutex(schema_registry& registry);
void unbind_everywhere(const schema_definition& schema);
}

// A named declaration of an EXPRESS schema. Declarations are built once, adopted by a
// schema_definition and only read afterwards; models keep plain pointers to them.
class declaration {
public:
    declaration(const std::string& name, int index);
    virtual ~declaration();
    declaration(const declaration&) = delete;
    declaration& operator=(const declaration&) = delete;

    virtual const type_declaration* as_type_declaration() const;
    virtual const select_type* as_select_type() const;
    virtual const enumeration_type* as_enumeration_type() const;
    virtual const entity* as_entity() const;

    // Whether this declaration is, or derives from, the declaration called `name` (any letter case).
    bool is(const std::string& name) const;
    // Whether this declaration is `other`, derives from it, or is admitted by it when it is a SELECT.
    bool is(const declaration& other) const;

    const std::string& name() const { return name_; }
    const std::string& upper_name() const { return upper_name_; }
    int schema_index() const { return schema_index_; }
    const schema_definition* owner_schema() const { return owner_schema_; }

private:
    friend class schema_definition;

    std::string name_;
    std::string upper_name_;
    int schema_index_;
    const schema_definition* owner_schema_ = nullptr;
};

// The kinds of EXPRESS simple types.
enum class simple_kind : int { binary = 0, boolean = 1, integer = 2, logical = 3, number = 4, real = 5, string = 6 };

// The kinds of EXPRESS aggregates.
enum class aggregation_kind : int { array = 0, bag = 1, list = 2, set = 3 };

// What an attribute or a defined type holds.
class parameter_type {
public:
    parameter_type() = default;
    virtual ~parameter_type();
    parameter_type(const parameter_type&) = delete;
    parameter_type& operator=(const parameter_type&) = delete;

    virtual const named_type* as_named_type() const;
    virtual const simple_type* as_simple_type() const;
    virtual const aggregation_type* as_aggregation_type() const;
    virtual bool is(const std::string& name) const;
    virtual bool is(const declaration& other) const;
};

// A reference to a declaration of the same schema (not owned).
class named_type : public parameter_type {
public:
    explicit named_type(const declaration* referenced_declaration);

    const named_type* as_named_type() const override;
    bool is(const std::string& name) const override;
    bool is(const declaration& other) const override;

    const declaration* referenced_declaration() const { return referenced_declaration_; }

private:
    const declaration* referenced_declaration_;
};

class simple_type : public parameter_type {
public:
    explicit simple_type(simple_kind kind);

    const simple_type* as_simple_type() const override;

    simple_kind kind() const { return kind_; }

private:
    simple_kind kind_;
};

// An aggregate with bounds; an upper bound of -1 stands for an unbounded "?". Owns its element type.
class aggregation_type : public parameter_type {
public:
    aggregation_type(aggregation_kind kind, int lower_bound, int upper_bound, const parameter_type* element_type);
    ~aggregation_type() override;

    const aggregation_type* as_aggregation_type() const override;

    aggregation_kind kind() const { return kind_; }
    int lower_bound() const { return lower_bound_; }
    int upper_bound() const { return upper_bound_; }
    const parameter_type* element_type() const { return element_type_; }

private:
    aggregation_kind kind_;
    int lower_bound_;
    int upper_bound_;
    const parameter_type* element_type_;
};

// An EXPRESS defined type. Owns its underlying type.
class type_declaration : public declaration {
public:
    type_declaration(const std::string& name, int index, const parameter_type* underlying_type);
    ~type_declaration() override;

    const type_declaration* as_type_declaration() const override;

    const parameter_type* underlying_type() const { return underlying_type_; }

private:
    const parameter_type* underlying_type_;
};

class select_type : public declaration {
public:
    select_type(const std::string& name, int index);

    const select_type* as_select_type() const override;

    const std::vector<const declaration*>& members() const { return members_; }
    // The declarations admitted, in schema order; set by the schema builder once they all exist.
    void set_members(const std::vector<const declaration*>& members);

private:
    std::vector<const declaration*> members_;
};

class enumeration_type : public declaration {
public:
    enumeration_type(const std::string& name, int index, const std::vector<std::string>& items);

    const enumeration_type* as_enumeration_type() const override;

    const std::vector<std::string>& items() const { return items_; }
    // The text of literal `i`; throws kestrum::exception beyond the last literal.
    const char* lookup_enum_value(std::size_t i) const;
    // The position of the literal spelled exactly `literal`; throws kestrum::exception when none is.
    std::size_t lookup_enum_offset(const std::string& literal) const;

private:
    std::vector<std::string> items_;
};

// An explicit attribute of an entity. Owns its type.
class attribute {
public:
    attribute(const std::string& name, const parameter_type* type, bool optional);
    ~attribute();
    attribute(const attribute&) = delete;
    attribute& operator=(const attribute&) = delete;

    const std::string& name() const { return name_; }
    const parameter_type* type() const { return type_; }
    bool optional() const { return optional_; }

private:
    std::string name_;
    const parameter_type* type_;
    bool optional_;
};

// An inverse attribute: the instances of `entity_reference` whose `attribute_reference` points back.
class inverse_attribute {
public:
    inverse_attribute(const std::string& name, const entity* entity_reference, const attribute* attribute_reference);

    const std::string& name() const { return name_; }
    const entity* entity_reference() const { return entity_reference_; }
    const attribute* attribute_reference() const { return attribute_reference_; }

private:
    std::string name_;
    const entity* entity_reference_;
    const attribute* attribute_reference_;
};

class entity : public declaration {
public:
    entity(const std::string& name, int index, bool creation_flag, const entity* supertype);
    ~entity() override;

    const entity* as_entity() const override;

    bool creation_flag() const { return creation_flag_; }
    const entity* supertype() const { return supertype_; }
    const std::vector<const entity*>& subtypes() const { return subtypes_; }
    const std::vector<const attribute*>& own_attributes() const { return own_attributes_; }
    const std::vector<bool>& derived_flags() const { return derived_flags_; }
    const std::vector<const inverse_attribute*>& own_inverse_attributes() const { return own_inverse_attributes_; }

    // Own attributes plus those of every supertype.
    std::size_t attribute_count() const;
    // Supertype attributes first; built on first use and kept.
    const std::vector<const attribute*>& all_attributes() const;
    // Throws kestrum::exception when `i` is not a position of the full list.
    const attribute* attribute_by_index(std::size_t i) const;
    // Position in the full list of the attribute called exactly `name`, or -1.
    std::ptrdiff_t attribute_index(const std::string& name) const;
    // The supertypes' inverse attributes first, then the own ones.
    std::vector<const inverse_attribute*> all_inverse_attributes() const;

    // Takes ownership of the attributes; `derived` has one flag per position of the full list.
    // Called before the first all_attributes(), that is before the owning schema is built.
    void set_attributes(const std::vector<const attribute*>& attributes, const std::vector<bool>& derived);
    void set_subtypes(const std::vector<const entity*>& subtypes);
    // Takes ownership of the inverse attributes.
    void set_inverse_attributes(const std::vector<const inverse_attribute*>& inverse_attributes);

private:
    const attribute* attribute_by_index_(std::size_t& i) const;

    bool creation_flag_;
    const entity* supertype_;
    std::vector<const entity*> subtypes_;
    std::vector<const attribute*> own_attributes_;
    mutable std::optional<std::vector<const attribute*>> all_attributes_;
    std::vector<bool> derived_flags_;
    std::vector<const inverse_attribute*> own_inverse_attributes_;
};

// One complete schema. Owns its declarations; constructing one registers it with the process-wide
// registry under its upper-cased name, and destroying it makes the registry forget it.
class schema_definition {
public:
    schema_definition(const std::string& name, const std::vector<const declaration*>& declarations);
    ~schema_definition();
    schema_definition(const schema_definition&) = delete;
    schema_definition& operator=(const schema_definition&) = delete;

    // Case-insensitive lookup; throws kestrum::exception for an unknown name.
    const declaration* declaration_by_name(const std::string& name) const;

    const std::string& name() const { return name_; }
    const std::vector<const declaration*>& declarations() const { return declarations_; }
    const std::vector<const type_declaration*>& type_declarations() const { return type_declarations_; }
    const std::vector<const select_type*>& select_types() const { return select_types_; }
    const std::vector<const enumeration_type*>& enumeration_types() const { return enumeration_types_; }
    const std::vector<const entity*>& entities() const { return entities_; }

private:
    std::string name_;
    std::vector<const declaration*> declarations_;
    std::vector<const type_declaration*> type_declarations_;
    std::vector<const select_type*> select_types_;
    std::vector<const enumeration_type*> enumeration_types_;
    std::vector<const entity*> entities_;
};

// A map from upper-case schema name to a schema, or to how a plug-in builds it. The process-wide
// one is schema_registry_instance(); a host may make more (to load plug-ins into, for instance),
// which leave the process-wide one alone. A destroyed schema unbinds itself from all of them.
class schema_registry {
public:
    using factory_function = const schema_definition& (*)();
    using clear_function = void (*)();
    // What a schema plug-in's registration entry point holds.
    using registration_function = void (*)(schema_registry&, const plugin::module&);

    struct entry {
        const schema_definition* definition = nullptr;
        factory_function factory = nullptr;
        clear_function clear = nullptr;
        // Keeps the providing plug-in loaded for as long as the entry exists.
        plugin::module module;
    };

    schema_registry();
    ~schema_registry();
    schema_registry(const schema_registry&) = delete;
    schema_registry& operator=(const schema_registry&) = delete;

    void bind(schema_definition& schema);
    void bind(const std::string& name, factory_function factory, clear_function clear, const plugin::module& module);
    // Finds, loads or builds the schema; never null, throws kestrum::exception for an unknown schema.
    const schema_definition* get(const std::string& name);
    // Every registered schema name and every schema a plug-in in the search directories offers.
    std::vector<std::string> names();
    // Destroys every built schema through its clear function; entries stay and are rebuilt on demand.
    void clear();

private:
    friend void impl::unbind_everywhere(const schema_definition& schema);
    friend std::recursive_mutex& impl::registry_mutex(schema_registry& registry);

    void unbind(const schema_definition& schema);
    void load_plugin(const std::string& name, const std::string& key);

    std::map<std::string, entry> entries_;
    std::recursive_mutex mutex_;
};

schema_registry& schema_registry_instance();
void register_schema(schema_definition& schema);
const schema_definition* schema_by_name(const std::string& name);
std::vector<std::string> schema_names();
void clear_schemas();
// Registers every schema plug-in found in the plug-in directories without building any schema.
void load_schema_plugins(schema_registry& registry);
// The parsing library's own directory: where schema plug-ins are looked for by default.
std::filesystem::path schema_plugin_directory();
const char* schema_plugin_registration_symbol();
// The metadata a schema plug-in reports for the schema `name`.
plugin::metadata schema_plugin_metadata(const std::string& name);

} // namespace kestrum
