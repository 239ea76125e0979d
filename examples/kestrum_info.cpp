// kestrum_info [--lazy] [--paged] [--write OUT] [FILE]
// kestrum_info --store DIR [--write OUT] [FILE]
//
// Opens an IFC file, optionally writes the model back as STEP text, and prints what it found. The
// build tree's program reads a small sample model of the repository's test schema when given no
// FILE; the installed one needs a FILE, except with --store. With --store, the model is kept in
// a key-value store directory instead: given a FILE, the file is first converted into a new store
// at DIR (which must be missing or empty), keeping ids, header and values, all or nothing: DIR
// holds the store only once the whole file is in it. Without a FILE, the store at DIR is opened
// read-only. The report then describes the store. OUT is replaced only by a whole output. The
// report starts with the four lines
//
//   status: <file status>
//   schema: <schema name>
//   instances: <number of data-section instances>
//   errors: <number of messages of severity error>
//
// then the header, the number of instances per entity type and the error messages. The exit code
// is 0 when the file opened with status 0 and no error was logged, 1 otherwise (2 for a wrong
// command line).

#include <algorithm>
#include <exception>
#include <iostream>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrum/file.h"
#include "kestrum/logger.h"
#include "kestrum/schema.h"
#include "kestrum/spf_header.h"
#include "directory_input.h"
#include "hidden_entries.h"
#include "logged_errors.h"
#include "store_conversion.h"
#include "store_import.h"
#include "whole_output.h"

namespace {

struct options {
    bool lazy = false;
    bool paged = false;
    std::string output;
    std::string store;
    std::string input = KESTRUM_SAMPLE_FILE;
    bool input_given = false;
};

bool parse_command_line(int argc, char** argv, options& o) {
    bool& input_given = o.input_given;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--lazy") {
            o.lazy = true;
        } else if (arg == "--paged") {
            o.paged = true;
        } else if (arg == "--write" && i + 1 < argc) {
            o.output = argv[++i];
        } else if (arg == "--store" && i + 1 < argc) {
            o.store = argv[++i];
        } else if (!arg.empty() && arg[0] != '-' && !input_given) {
            o.input = arg;
            input_given = true;
        } else {
            return false;
        }
    }
    // A store is opened as it is; the reading switches concern STEP text only, which needs a FILE
    // when the program has no sample.
    if (!o.store.empty()) {
        return !o.lazy && !o.paged;
    }
    return !o.input.empty();
}

// Converts the STEP file into a new store at `directory`, all or nothing; false (with the reason in
// `failures`) when the store could not be put there or the file does not open. A file read or
// copied with errors makes no store; that, and what else goes wrong while the store is made, is
// thrown.
bool convert_into_store(const std::string& input, const std::string& directory, kestrum::logger& log,
                        std::vector<std::string>& failures) {
    std::optional<kestrum_examples::store_import> import;
    try {
        import.emplace(directory);
    } catch (const std::exception& e) {
        failures.push_back(e.what());
        return false;
    }
    kestrum::file source(input, kestrum::filetype::guess, true, log);
    if (source.status != 0) {
        failures.push_back("Cannot read " + input);
        return false;
    }
    const auto refuse_errors = [&] {
        if (log.max_severity() >= kestrum::logger::error) {
            throw std::runtime_error("Cannot create a store at " + directory + ": " + input + " was read with errors");
        }
    };
    refuse_errors();
    import->make(source.schema(), log, [&](kestrum::file& target) {
        kestrum_examples::model_copier(source, target).copy();
        refuse_errors();
    });
    return true;
}

std::size_t instance_count(kestrum::file& model, std::map<std::string, std::size_t>& per_type) {
    std::size_t total = 0;
    for (auto type = model.types_begin(); !(type == model.types_end()); ++type) {
        const std::size_t n = model.instances_by_type_excl_subtypes(*type).size();
        // A store keeps the type lists that removal emptied.
        if (n != 0) {
            per_type[(*type)->name()] = n;
            total += n;
        }
    }
    return total;
}

// The header's entities as STEP text, one line each. An entity that cannot be read (a damaged
// record of a store) is reported in `failures` instead, as a damaged instance is.
std::vector<std::string> header_lines(const kestrum::file& model, std::vector<std::string>& failures) {
    const struct {
        const char* name;
        express::base entity;
    } entities[] = {
        {"FILE_DESCRIPTION", express::base(model.header->file_description())},
        {"FILE_NAME", express::base(model.header->file_name())},
        {"FILE_SCHEMA", express::base(model.header->file_schema())},
    };
    std::vector<std::string> lines;
    for (const auto& [name, entity] : entities) {
        std::ostringstream text;
        try {
            entity.to_string(text, true);
            lines.push_back(text.str());
        } catch (const std::exception& e) {
            failures.push_back(std::string("Cannot read the header entity ") + name + ": " + e.what());
        }
    }
    return lines;
}

} // namespace

int main(int argc, char** argv) {
    kestrum_examples::clean_up_on_signals();
    options o;
    if (!parse_command_line(argc, argv, o)) {
        std::cerr << "usage: kestrum_info [--lazy] [--paged] [--write OUT] [FILE]\n"
                     "       kestrum_info --store DIR [--write OUT] [FILE]\n";
        return 2;
    }

    std::ostringstream log_lines;
    kestrum::logger log;
    log.output_format(kestrum::logger::json);
    log.set_output(static_cast<std::ostream*>(nullptr), &log_lines);

    kestrum::file model(kestrum::uninitialized_tag{}, log);
    model.lazy_indexing = o.lazy;
    model.paged_reading = o.paged;
    std::vector<std::string> failures;
    std::map<std::string, std::size_t> per_type;
    std::size_t instances = 0;
    std::string schema_name = "-";
    std::vector<std::string> header;
    try {
        if (o.store.empty()) {
            model.initialize(o.input, kestrum::filetype::guess, true);
            if (const std::string why = kestrum_examples::directory_without_store(o.input); !why.empty()) {
                failures.push_back(why);
            }
        } else if (!o.input_given || convert_into_store(o.input, o.store, log, failures)) {
            model.initialize(o.store, kestrum::filetype::rocksdb, true);
        } else {
            std::cerr << "kestrum_info: " << failures.back() << "\n";
            return 1;
        }
        if (model.status == 0) {
            schema_name = model.schema()->name();
            instances = instance_count(model, per_type);
            header = header_lines(model, failures);
            if (!o.output.empty()) {
                kestrum_examples::whole_output(o.output).write_stream([&](std::ostream& out) { out << model; });
            }
        }
    } catch (const std::exception& e) {
        failures.push_back(e.what());
    }

    std::vector<std::string> errors;
    for (const logged_error& error : logged_errors(log_lines.str())) {
        errors.push_back(error.message);
    }
    errors.insert(errors.end(), failures.begin(), failures.end());
    std::cout << "status: " << model.status << "\n";
    std::cout << "schema: " << schema_name << "\n";
    std::cout << "instances: " << instances << "\n";
    std::cout << "errors: " << errors.size() << "\n";

    if (model.status == 0) {
        std::cout << "header:\n";
        for (const std::string& line : header) {
            std::cout << "  " << line << "\n";
        }
        std::cout << "instances per type:\n";
        for (const auto& [name, n] : per_type) {
            std::cout << "  " << name << " " << n << "\n";
        }
    }
    for (const std::string& error : errors) {
        std::cout << "error: " << error << "\n";
    }
    return model.status == 0 && errors.empty() ? 0 : 1;
}
