#pragma once

// Exchange-file texts over the IFC4X3_TEST schema plug-in and the way the streamer tests describe
// what was read.

#include "kestrum/express.h"
#include "kestrum/instance_data.h"
#include "kestrum/logger.h"
#include "kestrum/plugin.h"
#include "kestrum/schema.h"
#include "parse/reader_kinds.h"

#include <ostream>
#include <regex>
#include <sstream>
#include <string>

namespace kestrum::test {

inline const schema_definition& streamer_schema() {
    plugin::set_search_paths({KESTRUM_LIBRARY_DIR});
    return *schema_by_name("IFC4X3_TEST");
}

inline std::string spf_header_text(const std::string& schema = "IFC4X3_TEST") {
    return "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION(('ViewDefinition'),'2;1');\n"
           "FILE_NAME('a.ifc','2024-05-01T13:45:09',('x'),('y'),'p','s','z');\n"
           "FILE_SCHEMA(('" +
           schema + "'));\nENDSEC;\n";
}

// A whole file around `data`, the text of the DATA section.
inline std::string spf_file(const std::string& data, const std::string& schema = "IFC4X3_TEST") {
    return spf_header_text(schema) + "DATA;\n" + data + "ENDSEC;\nEND-ISO-10303-21;\n";
}

// A logger that keeps plain lines in its buffer.
inline void keep_log(logger& log) {
    log.set_output(static_cast<std::ostream*>(nullptr), static_cast<std::ostream*>(nullptr));
}

// Log lines without their time, offsets relative to where the text was placed.
inline std::string log_lines(const logger& log, std::uint64_t base) {
    static const std::regex time(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] )");
    return relative_offsets(std::regex_replace(log.get_log(), time, ""), base);
}

// `expected` with every "{text}" replaced by the offset of the first occurrence of text in `in`.
inline std::string with_offsets(std::string expected, const std::string& in) {
    for (std::size_t open = expected.find('{'); open != std::string::npos; open = expected.find('{')) {
        const std::size_t close = expected.find('}', open);
        const std::string marker = expected.substr(open + 1, close - open - 1);
        expected.replace(open, close - open + 1, std::to_string(in.find(marker)));
    }
    return expected;
}

// The instance as exchange-file text, preceded by the name it was handed out with.
inline std::string instance_text(std::size_t name, const std::shared_ptr<instance_data>& record) {
    std::ostringstream os;
    os << name << ' ';
    express::base(record).to_string(os, true);
    return os.str();
}

} // namespace kestrum::test
