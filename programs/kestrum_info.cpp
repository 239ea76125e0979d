// kestrum_info [--lazy] [--paged] [--write OUT] FILE
// kestrum_info --store DIR [--write OUT] [FILE]
//
// Prints what an IFC file or a store holds; writes the model back as STEP text to OUT, or converts
// FILE into a new store at DIR, each whole or not at all.

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "kestrum/exception.h"
#include "kestrum/file.h"
#include "kestrum/logger.h"
#include "kestrum/schema.h"
#include "kestrum/spf_header.h"
#include "directory_input.h"
#include "logged_errors.h"
#include "report_output.h"
#include "store_conversion.h"
#include "output_file.h"
#include "signal_cleanup.h"
#include "store_folder.h"

// The model the build tree's program reads when given no FILE; the installed program has none, and
// its usage asks for a FILE.
extern const char kestrum_sample_file[];

namespace {

struct options {
    bool lazy = false;
    bool paged = false;
    std::string output;
    std::string store;
    std::string input = kestrum_sample_file;
    bool input_given = false;
};

// Reads the command line into `o`; returns what is wrong with it, or nothing. After "--" every
// argument is FILE, whatever it starts with. An empty path is wrong: it would name nothing, and
// leaving its option out would hide the mistake of an unset variable in a script.
std::string parse_command_line(int argc, char** argv, options& o) {
    bool options_ended = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool option = !options_ended && !arg.empty() && arg[0] == '-';
        if (option && (arg == "--write" || arg == "--store")) {
            if (i + 1 == argc) {
                return arg + " needs a value";
            }
            const std::string value = argv[++i];
            if (value.empty()) {
                return "an empty path given for " + arg;
            }
            (arg == "--write" ? o.output : o.store) = value;
        } else if (option && arg == "--lazy") {
            o.lazy = true;
        } else if (option && arg == "--paged") {
            o.paged = true;
        } else if (option && arg == "--") {
            options_ended = true;
        } else if (option) {
            return "unknown option '" + arg + "'";
        } else if (o.input_given) {
            return "one FILE only, not also '" + arg + "'";
        } else if (arg.empty()) {
            return "an empty path given as FILE";
        } else {
            o.input = arg;
            o.input_given = true;
        }
    }
    // A store is opened as it is; the reading switches concern STEP text only, which needs a FILE
    // when the program has no sample.
    if (!o.store.empty() && (o.lazy || o.paged)) {
        return "--lazy and --paged concern reading STEP text, not a store";
    }
    return o.store.empty() && o.input.empty() ? "no FILE given" : "";
}

// "Cannot read FILE: <reason>", the reason being the errors the reading logged, as a plain open reports them.
std::string cannot_read(const std::string& input, int status, const std::string& log_text) {
    std::string reason;
    for (const logged_error& error : logged_errors(log_text)) {
        reason += (reason.empty() ? "" : "; ") + error.message;
    }
    return "Cannot read " + input + ": " +
           (reason.empty() ? "reading stopped with status " + std::to_string(status) : reason);
}

// A new store made in place in the empty folder `path`. A background thread of the store that cannot
// start comes as a plain std::system_error "resource unavailable", said as such; failures of files
// and folders are std::filesystem_error or the library's own.
kestrum::file new_store(const kestrum::schema_definition* schema, const std::string& path, kestrum::logger& log) {
    try {
        return kestrum::file(schema, kestrum::filetype::rocksdb, path, log, kestrum::store_creation::in_place);
    } catch (const std::filesystem::filesystem_error&) {
        throw;
    } catch (const std::system_error& e) {
        if (e.code() != std::errc::resource_unavailable_try_again) {
            throw;
        }
        throw std::runtime_error("Cannot start the store's background threads: " + e.code().message());
    }
}

// Converts FILE into the new store that `import` makes, which is then opened read-only as the model and ready to be
// moved into place; returns why that failed, or nothing: "Cannot read FILE: <reason>" when the file does not open, else
// "Cannot create a store at DIR: <reason>" whatever step failed (a file read or copied with errors makes no store).
std::string import_model(const std::string& input, kestrum::file& model, kestrum_programs::store_folder& import,
                         kestrum::logger& log) {
    if (const std::string problem = kestrum_programs::input_problem(input); !problem.empty()) {
        return "Cannot read " + input + ": " + problem;
    }
    std::optional<kestrum::file> source;
    try {
        source.emplace(input, kestrum::filetype::guess, true, log);
    } catch (const std::exception& e) {
        return "Cannot read " + input + ": " + e.what();
    }
    if (source->status != 0) {
        return cannot_read(input, source->status, log.get_log());
    }
    const auto refuse_errors = [&] {
        if (log.max_severity() >= kestrum::logger::error) {
            throw std::runtime_error(input + " was read with errors");
        }
    };
    try {
        refuse_errors();
        import.make([&](const std::string& path) { return new_store(source->schema(), path, log); },
                    [&](kestrum::file& target) {
                        kestrum_programs::model_copier(*source, target).copy();
                        if (!source->check_file_unchanged()) {
                            throw std::runtime_error(input + " changed while it was read");
                        }
                        refuse_errors();
                        std::get<kestrum::impl::rocks_db_file_storage>(target.storage).close();
                    },
                    [&](const std::string& path) {
                        if (!model.initialize(path, kestrum::filetype::rocksdb, true)) {
                            throw std::runtime_error(cannot_read(path, model.status, log.get_log()));
                        }
                    });
    } catch (const std::exception& e) {
        return import.failure(e.what());
    }
    return {};
}

// An OUT that is DIR or lies in it (by any path: a link, a bind mount), or names the same new
// entry, would replace a file of the store that the run reads or makes; refused with "Cannot write
// OUT: <reason>". The folders are compared by identity, from OUT's folder up to the root. An OUT or
// DIR that cannot be placed is left to its placement, which says why.
void refuse_output_in_store(const std::string& out, const std::string& directory) {
    namespace impl = kestrum_programs::impl;
    bool inside = false;
    try {
        const impl::place place = impl::find_place(out, kestrum_programs::entry_kind::file);
        const impl::place store = impl::find_place(directory, kestrum_programs::entry_kind::folder);
        inside = !place.callers_descriptor &&
                 (store.found ? (place.found && impl::same_entry(*place.found, *store.found)) ||
                                    impl::lies_in(place.folder.get(), *store.found)
                              : !place.found && place.name == store.name &&
                                    impl::same_entry(impl::status_of(place.folder.get()),
                                                     impl::status_of(store.folder.get())));
    } catch (const std::exception&) {
    }
    if (inside) {
        throw std::runtime_error("Cannot write " + out + ": it lies in the store folder " + directory);
    }
}

// The name of the model's schema, or "-" when reading stopped before the schema was known.
std::string schema_name(const kestrum::file& model) {
    try {
        return model.schema()->name();
    } catch (const kestrum::exception&) {
        return "-";
    }
}

// The header's entities as STEP text, one line each. An entity that cannot be read (a damaged
// record of a store) is reported in `failures` instead, as a damaged instance is.
std::vector<std::string> header_lines(const kestrum::file& model, std::vector<std::string>& failures) {
    const std::pair<const char*, express::base> entities[] = {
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

// Writes the model into the hidden output of OUT and returns whether it wrote it whole; when not,
// `failures` says why. Only a model read whole (`status` 0) is written.
bool write_model(const kestrum::file& model, int status, const std::string& out,
                 kestrum_programs::output_file& output, std::vector<std::string>& failures) {
    if (status != 0) {
        failures.push_back(out + " not written: reading stopped with status " + std::to_string(status));
        return false;
    }
    // A lazily read instance that cannot be parsed stops the writing; what went out in place stays.
    std::string stopped;
    try {
        output.write_stream([&](std::ostream& stream) {
            try {
                stream << model;
            } catch (const std::exception& e) {
                stopped = e.what();
            }
        });
    } catch (const std::exception& e) {
        failures.push_back(e.what());
        return false;
    }
    if (!stopped.empty()) {
        failures.push_back(out + (output.partly_written() ? " partly written: " : " not written: ") + stopped);
    }
    return stopped.empty();
}

// What a run found, ready to be printed before anything is moved into place; for an import that
// failed, the reason alone.
struct run_result {
    std::string report;
    std::size_t errors = 0;
    int exit_code = 1;
    std::string refused;
};

// What reading the model found, the errors not logged included.
struct reading {
    int status = 1;
    bool holds = false;
    std::map<std::string, std::size_t> per_type;
    std::size_t instances = 0;
    std::vector<std::string> header;
    std::vector<std::string> failures;
};

// Reads the model from FILE or the store at DIR, unless it was `imported`, and counts what it holds.
reading read_model(const options& o, kestrum::file& model, bool imported) {
    reading found;
    const std::string problem = !imported && o.store.empty() ? kestrum_programs::input_problem(o.input) : "";
    const kestrum::filetype type = o.store.empty() ? kestrum::guess_file_type(o.input) : kestrum::filetype::rocksdb;
    if (!problem.empty()) {
        found.failures.push_back(problem);
    } else if (!imported) {
        try {
            model.initialize(o.store.empty() ? o.input : o.store, type, true);
        } catch (const std::exception& e) {
            found.failures.push_back(e.what());
        }
    }
    // A FILE that is not read reports what a path that does not open reports.
    found.status = problem.empty() ? model.status : 1;
    // The model holds what its reading found: an open store, or STEP text read whole or up to where
    // reading stopped (its header at least: status 2 to 4). A path that did not open (status 1) holds
    // nothing, nor does a store whose schema is unknown.
    found.holds = model.status == 0 || (type != kestrum::filetype::rocksdb && model.status >= 2 && model.status <= 4);
    try {
        if (found.holds) {
            for (auto type = model.types_begin(); !(type == model.types_end()); ++type) {
                // A store keeps the type lists that removal emptied.
                if (const std::size_t n = model.instances_by_type_excl_subtypes(*type).size(); n != 0) {
                    found.per_type[(*type)->name()] = n;
                    found.instances += n;
                }
            }
            found.header = header_lines(model, found.failures);
        }
    } catch (const std::exception& e) {
        found.failures.push_back(e.what());
    }
    return found;
}

// The report of what was read and written, the errors with a hidden store's path said as DIR.
run_result report_of(const kestrum::file& model, const reading& found, const kestrum::logger& log,
                     const kestrum_programs::store_folder* import) {
    const std::vector<std::string> errors = run_errors(log, found.failures);
    std::ostringstream report;
    report << "status: " << found.status << "\nschema: " << schema_name(model) << "\ninstances: " << found.instances
           << "\nerrors: " << errors.size() << "\n";
    if (found.holds) {
        report << "header:\n";
        for (const std::string& line : found.header) {
            report << "  " << line << "\n";
        }
        report << "instances per type:\n";
        for (const auto& [name, n] : found.per_type) {
            report << "  " << name << " " << n << "\n";
        }
    }
    for (const std::string& error : errors) {
        report << "error: " << (import != nullptr ? import->named(error) : error) << "\n";
    }
    return {report.str(), errors.size(), found.status == 0 && errors.empty() ? 0 : 1, ""};
}

// Reads the model (from FILE, from the store `import` made of it, or from the store at DIR), writes it into the hidden
// output of OUT, if any, prepares that output to be moved into place when the run met no error, and gives the report.
run_result read_and_write(const options& o, kestrum::logger& log, kestrum_programs::store_folder* import,
                          kestrum_programs::output_file* output) {
    kestrum::file model(kestrum::uninitialized_tag{}, log);
    model.lazy_indexing = o.lazy;
    model.paged_reading = o.paged;
    if (std::string refused = import != nullptr ? import_model(o.input, model, *import, log) : ""; !refused.empty()) {
        return {"", 0, 1, std::move(refused)};
    }
    reading found = read_model(o, model, import != nullptr);
    const bool written = output != nullptr && write_model(model, found.status, o.output, *output, found.failures);
    // A FILE that changed while it was read, up to this last look, is an error of the run.
    model.check_file_unchanged();
    if (std::string refused = written ? output->prepare_after(run_errors(log, found.failures).size()) : "";
        !refused.empty()) {
        found.failures.push_back(std::move(refused));
    }
    return report_of(model, found, log, import);
}

} // namespace

int main(int argc, char** argv) {
    if (!kestrum_programs::start_program("kestrum_info")) {
        return 1;
    }
    options o;
    if (const std::string wrong = parse_command_line(argc, argv, o); !wrong.empty()) {
        std::cerr << "kestrum_info: " << wrong << "\nusage: kestrum_info [--lazy] [--paged] [--write OUT] "
                  << (kestrum_sample_file[0] != '\0' ? "[FILE]" : "FILE")
                  << "\n       kestrum_info --store DIR [--write OUT] [FILE]\n";
        return 2;
    }

    // Where the store and OUT go is settled before anything is read, so that an output that cannot
    // be placed costs no reading.
    std::optional<kestrum_programs::store_folder> import;
    std::optional<kestrum_programs::output_file> output;
    try {
        if (!o.store.empty() && o.input_given) {
            import.emplace(o.store);
        }
        if (!o.output.empty()) {
            if (!o.store.empty()) {
                refuse_output_in_store(o.output, o.store);
            }
            output.emplace(o.output);
        }
    } catch (const std::exception& e) {
        std::cerr << "kestrum_info: " << e.what() << "\n";
        return 1;
    }

    kestrum::logger log;
    log.output_format(kestrum::logger::json);
    // The messages stay in the logger's own buffer, for the report and for a FILE that cannot be imported.
    log.set_output(static_cast<std::ostream*>(nullptr), static_cast<std::ostream*>(nullptr));

    const run_result result = read_and_write(o, log, import ? &*import : nullptr, output ? &*output : nullptr);
    if (!result.refused.empty()) {
        // What the run made goes first. A store that stopped when memory ran out in a read leaves RocksDB
        // a record of this thread that its own check rejects when the thread ends: the run ends at once.
        import.reset();
        output.reset();
        std::cerr << "kestrum_info: " << result.refused << "\n" << std::flush;
        std::_Exit(1);
    }
    // Everything that can fail is done, the report written last; only the moves into place are
    // left. The store goes first: should OUT's move fail after it, DIR holds the whole store, from
    // which a run with --store DIR --write OUT writes OUT.
    const std::string report = (output ? output->line_break_after() : "") + result.report;
    if (kestrum_programs::print_report("kestrum_info", report, result.exit_code) != 0) {
        if (import) {
            const std::string reason = result.errors != 0 ? kestrum_programs::run_logged(result.errors)
                                                          : "the report could not be written";
            std::cerr << "kestrum_info: " << import->failure(reason) << "\n";
        }
        return 1;
    }
    return kestrum_programs::commit("kestrum_info", [&] {
        if (import) {
            import->commit();
        }
        if (output) {
            output->commit();
        }
    });
}
