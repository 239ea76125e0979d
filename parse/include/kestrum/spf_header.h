#pragma once

#include <iosfwd>
#include <memory>

#include "kestrum/header_section_handles.h"

namespace kestrum {

class file;
class instance_data;
class logger;

// The HEADER section of one exchange file: its FILE_DESCRIPTION, FILE_NAME and FILE_SCHEMA
// entities, each a shared record of the header-section schema. The header is one owner of each
// record; records handed out by a streamer or kept by a caller live on after it.
class spf_header {
public:
    // Makes the three entities with every attribute unset. They get an attribute row unless the
    // owner file keeps its values elsewhere (no storage yet, or a key-value store). A null logger
    // means the root logger.
    spf_header(kestrum::file* owner, kestrum::logger* log);
    spf_header(const spf_header&) = delete;
    spf_header& operator=(const spf_header&) = delete;
    ~spf_header();

    // Typed handles of the current records, to read and set their attributes.
    Header_section_schema::file_description file_description();
    Header_section_schema::file_description file_description() const;
    Header_section_schema::file_name file_name();
    Header_section_schema::file_name file_name() const;
    Header_section_schema::file_schema file_schema();
    Header_section_schema::file_schema file_schema() const;

    // Makes `record` the entity as it is and releases the previous one.
    void set_file_description(const std::shared_ptr<instance_data>& record);
    void set_file_name(const std::shared_ptr<instance_data>& record);
    void set_file_schema(const std::shared_ptr<instance_data>& record);

    // The shared record of entity i: 0 FILE_DESCRIPTION, 1 FILE_NAME, 2 FILE_SCHEMA.
    const std::shared_ptr<instance_data>& entity_record(int i) const {
        return i == 0 ? file_description_ : i == 1 ? file_name_ : file_schema_;
    }

    // Records made from now on (by a later header parse) belong to `owner`; existing ones keep
    // the file they were made for.
    void owner_file(kestrum::file* owner) { owner_ = owner; }
    kestrum::file* owner_file() const { return owner_; }

    kestrum::logger& logger() const { return *logger_; }

    // Writes the opening of an exchange file up to and including the line that opens the DATA
    // section, each line ended by a single line feed.
    std::ostream& write(std::ostream& os) const;

    // Copies the attribute values of other's entities into this header's entities. Values that
    // refer to instances, and aggregates without a known element kind, are not copied. In a store
    // the copy is one edit: a value that cannot be read or written leaves the header as it was.
    void assign(const spf_header& other);

private:
    kestrum::file* owner_;
    kestrum::logger* logger_;
    std::shared_ptr<instance_data> file_description_;
    std::shared_ptr<instance_data> file_name_;
    std::shared_ptr<instance_data> file_schema_;
};

} // namespace kestrum
