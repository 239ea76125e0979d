// kestrum_info [--lazy] [--paged] [--write OUT] FILE
// kestrum_info --store DIR [--write OUT] [FILE]
//
// Opens an IFC file, optionally writes the model back as STEP text, and prints what it found. The
// build tree's program reads a small sample model of the repository's test schema when given no
// FILE, and its usage line shows FILE as optional; the installed one needs a FILE, except with
// --store. With --store, the model is kept in a key-value store directory instead: given a FILE,
// the file is first converted into a new store at DIR (which must be missing or empty), keeping
// ids, header and values, all or nothing: DIR holds the store only once the whole file is in it. A
// FILE that cannot be read is no import: the program says "Cannot read FILE: <reason>" on the
// error stream, with the errors its reading logged. Without a FILE, the store at DIR is opened
// read-only. The report then describes the store. The report starts with the four lines
//
//   status: <file status>
//   schema: <schema name>
//   instances: <number of data-section instances>
//   errors: <number of messages of severity error>
//
// then the header, the number of instances per entity type and the error messages. A reading
// that stopped part way (status 2 to 4) still reports what it read up to there, with schema "-"
// when it stopped before the schema was known; a model that holds nothing (status 1, or a store
// whose schema is unknown) has schema "-", no instances and no header. OUT is written only from
// a model read whole (status 0), and is replaced only by a whole output of a run that met no
// error, those met while writing included: otherwise it stays as it was, and an error line says
// "<OUT> not written: <reason>" (for instance "reading stopped with status 4", "the run logged 2
// errors", or the error that a lazily read instance met while being written), or "Cannot write
// <OUT>: <reason>" when the system refused the write. An OUT that is a pipe or a device is
// written as the text streams, and cannot be held back. The exit code is 0 when the file
// opened with status 0, no error was logged and the report was written whole, 1 otherwise (with
// the reason on the error stream when the report itself could not be written), and 2 for a wrong
// command line.

#include <algorithm>
#include <exception>
#include <iostream>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "kestrum/exception.h"
#include "kestrum/file.h"
#include "kestrum/logger.h"
#include "kestrum/schema.h"
#include "kestrum/spf_header.h"
#include "directory_input.h"
#include "hidden_entries.h"
#include "logged_errors.h"
#include "report_output.h"
#include "store_conversion.h"
#include "store_import.h"
#include "whole_output.h"

namespace {

// The build tree's program falls back on its sample model; the installed one has none, so its
// usage asks for a FILE.
void print_usage() {
    constexpr bool has_sample = sizeof(KESTRUM_SAMPLE_FILE) > 1;
    std::cerr << "usage: kestrum_info [--lazy] [--paged] [--write OUT] " << (has_sample ? "[FILE]" : "FILE") << "\n"
              << "       kestrum_info --store DIR [--write OUT] [FILE]\n";
}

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

// "Cannot read FILE: <reason>", the reason being the errors the reading logged, as a plain open
// reports them.
std::string cannot_read(const std::string& input, int status, const std::string& log_text) {
    std::string reason = kestrum_examples::directory_without_store(input);
    for (const logged_error& error : logged_errors(log_text)) {
        reason += (reason.empty() ? "" : "; ") + error.message;
    }
    if (reason.empty()) {
        reason = "reading stopped with status " + std::to_string(status);
    }
    return "Cannot read " + input + ": " + reason;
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
        failures.push_back(cannot_read(input, source.status, log.get_log()));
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

// Whether the model holds what its reading found: an open store, or STEP text read whole or up to
// where reading stopped (its header at least: status 2 to 4). A path that did not open (status 1)
// holds nothing, nor does a store whose schema is unknown.
bool holds_what_was_read(const kestrum::file& model) {
    const bool stopped_in_text = model.status >= 2 && model.status <= 4 &&
                                 std::holds_alternative<kestrum::impl::in_memory_file_storage>(model.storage);
    return model.status == 0 || stopped_in_text;
}

// The name of the model's schema, or "-" when reading stopped before the schema was known.
std::string schema_name(const kestrum::file& model) {
    try {
        return model.schema()->name();
    } catch (const kestrum::exception&) {
        return "-";
    }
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

// The run's errors so far: those logged, then those recorded in `failures`.
std::vector<std::string> run_errors(const kestrum::logger& log, const std::vector<std::string>& failures) {
    std::vector<std::string> errors;
    for (const logged_error& error : logged_errors(log.get_log())) {
        errors.push_back(error.message);
    }
    errors.insert(errors.end(), failures.begin(), failures.end());
    return errors;
}

// Writes the model to OUT, whole or not at all; when OUT is not written, `failures` says why. Only a
// model read whole is written, a lazily read instance that cannot be parsed stops the writing, and
// the output replaces OUT only when the run met no error, those met while writing included.
void write_model(const kestrum::file& model, const std::string& out, const kestrum::logger& log,
                 std::vector<std::string>& failures) {
    if (model.status != 0) {
        failures.push_back(out + " not written: reading stopped with status " + std::to_string(model.status));
        return;
    }
    try {
        kestrum_examples::whole_output output(out);
        output.write_stream([&](std::ostream& stream) {
            try {
                stream << model;
            } catch (const std::exception& e) {
                throw std::runtime_error(out + " not written: " + e.what());
            }
        });
        if (const std::string kept = output.commit_unless_errors(run_errors(log, failures).size()); !kept.empty()) {
            failures.push_back(kept);
        }
    } catch (const std::exception& e) {
        failures.push_back(e.what());
    }
}

} // namespace

int main(int argc, char** argv) {
    kestrum_examples::clean_up_on_signals();
    options o;
    if (!parse_command_line(argc, argv, o)) {
        print_usage();
        return 2;
    }

    kestrum::logger log;
    log.output_format(kestrum::logger::json);
    // The messages stay in the logger's own buffer, for the report and for a file that cannot be
    // imported.
    log.set_output(static_cast<std::ostream*>(nullptr), static_cast<std::ostream*>(nullptr));

    kestrum::file model(kestrum::uninitialized_tag{}, log);
    model.lazy_indexing = o.lazy;
    model.paged_reading = o.paged;
    std::vector<std::string> failures;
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
    } catch (const std::exception& e) {
        failures.push_back(e.what());
    }
    std::map<std::string, std::size_t> per_type;
    std::size_t instances = 0;
    std::vector<std::string> header;
    const bool holds = holds_what_was_read(model);
    try {
        if (holds) {
            instances = instance_count(model, per_type);
            header = header_lines(model, failures);
        }
    } catch (const std::exception& e) {
        failures.push_back(e.what());
    }
    if (!o.output.empty()) {
        write_model(model, o.output, log, failures);
    }

    const std::vector<std::string> errors = run_errors(log, failures);
    std::ostringstream report;
    report << "status: " << model.status << "\n";
    report << "schema: " << schema_name(model) << "\n";
    report << "instances: " << instances << "\n";
    report << "errors: " << errors.size() << "\n";
    if (holds) {
        report << "header:\n";
        for (const std::string& line : header) {
            report << "  " << line << "\n";
        }
        report << "instances per type:\n";
        for (const auto& [name, n] : per_type) {
            report << "  " << name << " " << n << "\n";
        }
    }
    for (const std::string& error : errors) {
        report << "error: " << error << "\n";
    }
    return kestrum_examples::print_report("kestrum_info", report.str(), model.status == 0 && errors.empty() ? 0 : 1);
}
