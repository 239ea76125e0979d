// kestrum_geom FILE [--threads N] [--obj OUT]
//
// Converts every product of an IFC file into a triangle mesh, prints how many it converted and the
// errors met, and writes the meshes to OUT, whole or not at all.

#include "kestrum/element.h"
#include "kestrum/file.h"
#include "kestrum/geometry_serializer_registry.h"
#include "kestrum/iterator.h"
#include "kestrum/logger.h"
#include "kestrum/mapping_registry.h"
#include "kestrum/plugin.h"
#include "kestrum/settings.h"
#include "directory_input.h"
#include "logged_errors.h"
#include "report_output.h"
#include "output_file.h"
#include "signal_cleanup.h"

#include <boost/dll/runtime_symbol_info.hpp>

#include <algorithm>
#include <charconv>
#include <compare>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace {

struct options {
    std::string input;
    std::string output;
    int threads = 1;
};

// Reads the command line into `o`; returns what is wrong with it, or nothing. After "--" every
// argument is FILE, whatever it starts with. An empty path is wrong: it would name nothing, and
// leaving its option out would hide the mistake of an unset variable in a script.
std::string parse_command_line(int argc, char** argv, options& o) {
    bool input_given = false;
    bool options_ended = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool option = !options_ended && !arg.empty() && arg[0] == '-';
        if (option && (arg == "--threads" || arg == "--obj") && i + 1 == argc) {
            return arg + " needs a value";
        }
        if (option && arg == "--threads") {
            const std::string count = argv[++i];
            const char* end = count.data() + count.size();
            const auto [at, ec] = std::from_chars(count.data(), end, o.threads);
            if (ec != std::errc() || at != end || o.threads < 1) {
                return "--threads needs a whole number of at least 1, not '" + count + "'";
            }
        } else if (option && arg == "--obj") {
            o.output = argv[++i];
            if (o.output.empty()) {
                return "an empty path given for --obj";
            }
        } else if (option && arg == "--") {
            options_ended = true;
        } else if (option) {
            return "unknown option '" + arg + "'";
        } else if (input_given) {
            return "one FILE only, not also '" + arg + "'";
        } else if (arg.empty()) {
            return "an empty path given as FILE";
        } else {
            o.input = arg;
            input_given = true;
        }
    }
    return input_given ? std::string() : "no FILE given";
}

// The plug-ins are looked for beside the program; false, with the reason said, when its place cannot
// be found (the system tells it through /proc).
bool use_plugin_folders() {
    boost::system::error_code error;
    const auto program = boost::dll::program_location(error).parent_path();
    if (error) {
        std::cerr << "kestrum_geom: Cannot find the program's own file, beside which its plug-ins are looked for: "
                  << error.message() << "\n";
        return false;
    }
    kestrum::plugin::set_search_paths({kestrum::geom::impl::mapping_plugin_directory().string(), program.string(),
                                       (program / KESTRUM_STANDIN_FOLDER).lexically_normal().string(),
                                       (program / KESTRUM_SERIALIZER_FOLDER).lexically_normal().string()});
    return true;
}

// One error line and the id of the instance it concerns, if any: the key of its place in the report.
struct error_line {
    std::optional<std::uint64_t> instance;
    std::string text;

    auto operator<=>(const error_line&) const = default;
};

// The id in the "#<id>=" that starts an instance's exchange-file text.
std::optional<std::uint64_t> instance_id(const std::string& instance) {
    if (instance.empty() || instance[0] != '#') {
        return std::nullopt;
    }
    std::uint64_t id = 0;
    const char* end = instance.data() + instance.size();
    const auto [at, ec] = std::from_chars(instance.data() + 1, end, id);
    return ec == std::errc() && at != end && *at == '=' ? std::optional(id) : std::nullopt;
}

// The extension that chooses OUT's geometry serializer: OUT's own, or, for an OUT written in place
// that has none (/dev/stdout, a pipe), OBJ.
std::string serializer_extension(const std::string& out, bool in_place) {
    const std::string extension = std::filesystem::path(out).extension().string();
    return in_place && (extension.empty() || extension == ".") ? ".obj" : extension;
}

// Writes the elements with the geometry serializer of OUT's extension into the output, which
// replaces OUT only once committed.
void write_geometry(std::vector<std::unique_ptr<kestrum::geom::element>>& elements, const std::string& out,
                    kestrum_programs::output_file& output) {
    const auto& registry = kestrum::serializers::geometry_serializer_registry_instance();
    const std::string extension = serializer_extension(out, output.in_place());
    // In ascending order of product id and unique id, so that the output is the same whatever the thread count.
    std::sort(elements.begin(), elements.end(), [](const auto& a, const auto& b) {
        return a->id != b->id ? a->id < b->id : a->unique_id < b->unique_id;
    });
    output.write_file([&](const std::string& path) {
        kestrum::serializers::geometry_serializer_context context;
        context.output = path;
        registry.configure(extension, context);
        const auto writer = registry.create(extension, context);
        for (const auto& e : elements) {
            writer->write(*e);
        }
        writer->finalize();
    });
}

// Prints the report; gives the exit code: 0 when it holds no error and was written whole, else 1.
// `start` goes first: a line break where the output went to the standard output and left its last
// line open. The errors go in an order that does not hang on which worker finished first: those
// that concern no instance, then by the instance's id, then by their text.
int report(std::size_t elements, std::vector<error_line> errors, const std::string& start = "") {
    std::sort(errors.begin(), errors.end());
    std::ostringstream text;
    text << start << "elements: " << elements << "\nerrors: " << errors.size() << "\n";
    for (const error_line& error : errors) {
        text << "error: " << error.text << "\n";
    }
    return kestrum_programs::print_report("kestrum_geom", text.str(), errors.empty() ? 0 : 1);
}

// Places the output of OUT, if one is asked for, before converting, so that an OUT that cannot be
// written costs no conversion; returns what is wrong with it, or nothing. A folder has no extension
// to choose the geometry serializer by; a file's must name one.
std::string place_output(const std::string& out, std::optional<kestrum_programs::output_file>& output) {
    if (out.empty()) {
        return {};
    }
    try {
        const std::filesystem::path path(out);
        std::error_code error;
        if (std::filesystem::is_directory(path, error) || !path.has_filename()) {
            return "Cannot write " + out + ": it names a folder, not a file whose extension chooses the geometry serializer";
        }
        output.emplace(out);
        const std::string extension = serializer_extension(out, output->in_place());
        if (extension.empty() || extension == ".") {
            return "Cannot write " + out + ": the name has " + (extension.empty() ? "no" : "an empty") +
                   " extension to choose the geometry serializer by";
        }
        if (!kestrum::serializers::geometry_serializer_registry_instance().has(extension)) {
            return "No geometry serializer registered for " + extension;
        }
        return {};
    } catch (const std::exception& e) {
        return e.what();
    }
}

// What converting FILE gave.
struct conversion {
    std::vector<std::unique_ptr<kestrum::geom::element>> elements;
    std::size_t converted = 0;
    // Only a model that opened is written: a run whose input cannot be read leaves OUT as it was.
    bool opened = false;
    std::vector<error_line> errors;
};

// Converts every product of FILE. Elements are kept only to be written (`keep`): else each is counted and dropped as
// it is taken, so memory stays flat and freeing it overlaps the conversion instead of following it.
conversion convert(const options& o, kestrum::logger& log, bool keep) {
    conversion done;
    if (const std::string problem = kestrum_programs::input_problem(o.input); !problem.empty()) {
        done.errors.push_back({std::nullopt, problem});
        return done;
    }
    // The model outlives a failure, so that one caused by a change of FILE, which it reports, is said once.
    std::optional<kestrum::file> model;
    try {
        model.emplace(o.input, kestrum::filetype::guess, true, log);
        done.opened = model->status == 0;
        if (!done.opened && model->check_file_unchanged()) {
            done.errors.push_back({std::nullopt, "Cannot read " + o.input + " (status " + std::to_string(model->status) + ")"});
        } else if (done.opened) {
            kestrum::geom::iterator it(&*model, kestrum::geom::settings(), "polyhedral", o.threads, log);
            if (it.initialize()) {
                do {
                    std::unique_ptr<kestrum::geom::element> element = it.get();
                    ++done.converted;
                    if (keep) {
                        done.elements.push_back(std::move(element));
                    }
                } while (!it.next().expired());
            }
            // A FILE that changed while it was read, up to this last look, is an error of the run.
            model->check_file_unchanged();
        }
    } catch (const std::system_error& e) {
        // Conversion threads that could not start (the iterator's "thread constructor failed") are
        // said so, with the system's reason.
        const bool starting = std::string(e.what()) == "thread constructor failed";
        done.errors.push_back(
            {std::nullopt, starting ? "Cannot start the conversion threads: " + e.code().message() : e.what()});
    } catch (const std::exception& e) {
        if (!model || model->check_file_unchanged()) {
            done.errors.push_back({std::nullopt, e.what()});
        }
    }
    return done;
}

// Writes the elements into the output and prepares it to replace OUT after a run that met no error,
// those logged while writing included; the errors go with the logged ones.
void write_and_prepare(conversion& done, const std::string& out, kestrum_programs::output_file* output,
                       const std::vector<std::string>& logs) {
    bool written = false;
    if (output != nullptr && done.opened) {
        try {
            write_geometry(done.elements, out, *output);
            written = true;
        } catch (const std::exception& e) {
            done.errors.push_back({std::nullopt, e.what()});
        }
    }
    // "[CODE] text" of each error among the loggers' JSON lines, with the instance it concerns.
    for (const std::string& lines : logs) {
        for (const logged_error& error : logged_errors(lines)) {
            done.errors.push_back({instance_id(error.instance),
                                   (error.code.empty() ? "" : "[" + error.code + "] ") + with_instance(error)});
        }
    }
    if (std::string refused = written ? output->prepare_after(done.errors.size()) : ""; !refused.empty()) {
        done.errors.push_back({std::nullopt, std::move(refused)});
    }
}

} // namespace

int main(int argc, char** argv) {
    if (!kestrum_programs::start_program("kestrum_geom")) {
        return 1;
    }
    options o;
    if (const std::string wrong = parse_command_line(argc, argv, o); !wrong.empty()) {
        std::cerr << "kestrum_geom: " << wrong << "\nusage: kestrum_geom FILE [--threads N] [--obj OUT]\n";
        return 2;
    }
    if (!use_plugin_folders()) {
        return 1;
    }
    std::optional<kestrum_programs::output_file> output;
    if (const std::string refused = place_output(o.output, output); !refused.empty()) {
        return report(0, {{std::nullopt, refused}});
    }

    std::ostringstream log_lines;
    kestrum::logger log;
    log.output_format(kestrum::logger::json);
    log.set_output(static_cast<std::ostream*>(nullptr), &log_lines);
    // Kernels report what happens while meshes are built on the process-wide logger.
    std::ostringstream root_lines;
    kestrum::logger::root().output_format(kestrum::logger::json);
    kestrum::logger::root().set_output(static_cast<std::ostream*>(nullptr), &root_lines);

    conversion done = convert(o, log, output.has_value());
    write_and_prepare(done, o.output, output ? &*output : nullptr, {log_lines.str(), root_lines.str()});
    if (report(done.converted, std::move(done.errors), output ? output->line_break_after() : "") != 0) {
        return 1;
    }
    return kestrum_programs::commit("kestrum_geom", [&] {
        if (output) {
            output->commit();
        }
    });
}
