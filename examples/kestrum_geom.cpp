// kestrum_geom FILE [--threads N] [--obj OUT]
//
// Converts every product of an IFC file into a triangle mesh with the stand-in IFC mapping and the
// polyhedral kernel, on N threads (1 by default), and prints first the two lines
//
//   elements: <number of elements>
//   errors: <number of messages of severity error>
//
// then each error message. With --obj the meshes are written to OUT as Wavefront OBJ text: one
// "o <unique id>" group per element, in ascending order of product id and unique id, with vertices
// in world coordinates in the shortest text that reads back to the same double, so that the file
// is the same byte for byte whatever the thread count. The exit code is 0 when no error was
// logged, 1 otherwise, and 2 for a wrong command line.
//
// The plug-ins are looked for beside the libraries, beside the program and in the build's folder
// of stand-in plug-ins, so the program needs no set-up in the build tree.

#include "kestrum/element.h"
#include "kestrum/file.h"
#include "kestrum/iterator.h"
#include "kestrum/logger.h"
#include "kestrum/mapping_registry.h"
#include "kestrum/plugin.h"
#include "kestrum/settings.h"
#include "kestrum/taxonomy/values.h"
#include "kestrum/triangulation.h"

#include <boost/dll/runtime_symbol_info.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <charconv>
#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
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

bool parse_count(const std::string& text, int& out) {
    const char* end = text.data() + text.size();
    const auto [at, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && at == end && out >= 1;
}

bool parse_command_line(int argc, char** argv, options& o) {
    bool input_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--threads" && i + 1 < argc) {
            if (!parse_count(argv[++i], o.threads)) {
                return false;
            }
        } else if (arg == "--obj" && i + 1 < argc) {
            o.output = argv[++i];
        } else if (!arg.empty() && arg[0] != '-' && !input_given) {
            o.input = arg;
            input_given = true;
        } else {
            return false;
        }
    }
    return input_given;
}

void use_plugin_folders() {
    const auto program = boost::dll::program_location().parent_path();
    kestrum::plugin::set_search_paths({kestrum::geom::impl::mapping_plugin_directory().string(), program.string(),
                                       (program / KESTRUM_STANDIN_FOLDER).lexically_normal().string()});
}

// "[CODE] text" of each error among the logger's JSON lines.
void collect_errors(const std::string& json_lines, std::vector<std::string>& errors) {
    std::istringstream lines(json_lines);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) {
            continue;
        }
        boost::property_tree::ptree message;
        std::istringstream in(line);
        boost::property_tree::read_json(in, message);
        if (message.get<std::string>("level", "") == "error") {
            errors.push_back("[" + message.get<std::string>("code", "") + "] " + message.get<std::string>("message", ""));
        }
    }
}

void write_number(std::string& out, double v) {
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, v).ptr;
    out.append(buffer, end);
}

void write_obj(std::vector<std::unique_ptr<kestrum::geom::element>>& elements, std::ostream& out) {
    std::sort(elements.begin(), elements.end(), [](const auto& a, const auto& b) {
        return a->id != b->id ? a->id < b->id : a->unique_id < b->unique_id;
    });
    std::string text;
    long long written = 0;
    for (const auto& e : elements) {
        text += "o " + e->unique_id + "\n";
        const auto* t = dynamic_cast<const kestrum::geom::triangulation_element*>(e.get());
        if (t == nullptr || !t->geometry) {
            continue;
        }
        const auto& matrix = e->transformation.matrix;
        const Eigen::Matrix4d m = matrix ? matrix->ccomponents() : Eigen::Matrix4d::Identity();
        const auto& verts = t->geometry->verts;
        for (std::size_t i = 0; i + 2 < verts.size(); i += 3) {
            const Eigen::Vector3d p = m.block<3, 3>(0, 0) * Eigen::Vector3d(verts[i], verts[i + 1], verts[i + 2]) +
                                      m.block<3, 1>(0, 3);
            text += "v ";
            write_number(text, p.x());
            text += ' ';
            write_number(text, p.y());
            text += ' ';
            write_number(text, p.z());
            text += '\n';
        }
        const auto& triangles = t->geometry->triangles;
        for (std::size_t i = 0; i + 2 < triangles.size(); i += 3) {
            text += "f " + std::to_string(written + triangles[i] + 1) + " " +
                    std::to_string(written + triangles[i + 1] + 1) + " " +
                    std::to_string(written + triangles[i + 2] + 1) + "\n";
        }
        written += static_cast<long long>(verts.size() / 3);
    }
    out << text;
}

} // namespace

int main(int argc, char** argv) {
    options o;
    if (!parse_command_line(argc, argv, o)) {
        std::cerr << "usage: kestrum_geom FILE [--threads N] [--obj OUT]\n";
        return 2;
    }
    use_plugin_folders();

    std::ostringstream log_lines;
    kestrum::logger log;
    log.output_format(kestrum::logger::json);
    log.set_output(static_cast<std::ostream*>(nullptr), &log_lines);
    // Kernels report what happens while meshes are built on the process-wide logger.
    std::ostringstream root_lines;
    kestrum::logger::root().output_format(kestrum::logger::json);
    kestrum::logger::root().set_output(static_cast<std::ostream*>(nullptr), &root_lines);

    std::vector<std::string> errors;
    std::vector<std::unique_ptr<kestrum::geom::element>> elements;
    try {
        kestrum::file model(o.input, kestrum::filetype::guess, true, log);
        if (model.status != 0) {
            errors.push_back("Cannot read " + o.input + " (status " + std::to_string(model.status) + ")");
        } else {
            kestrum::geom::iterator it(&model, kestrum::geom::settings(), "polyhedral", o.threads, log);
            if (it.initialize()) {
                do {
                    elements.push_back(it.get());
                } while (!it.next().expired());
            }
        }
    } catch (const std::exception& e) {
        errors.push_back(e.what());
    }
    collect_errors(log_lines.str(), errors);
    collect_errors(root_lines.str(), errors);

    if (!o.output.empty()) {
        std::ofstream out(o.output, std::ios::binary);
        write_obj(elements, out);
        if (!out) {
            errors.push_back("Cannot write " + o.output);
        }
    }
    std::cout << "elements: " << elements.size() << "\n";
    std::cout << "errors: " << errors.size() << "\n";
    for (const std::string& error : errors) {
        std::cout << "error: " << error << "\n";
    }
    return errors.empty() ? 0 : 1;
}
