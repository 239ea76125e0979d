// A geometry serializer plug-in for the extension TEST_FORMAT writing Wavefront OBJ: per element
// "o <unique id>", then, when it is triangulated, its vertices placed in world coordinates
// ("v x y z", numbers in their shortest exact text) and its triangles ("f a b c", counting
// vertices from 1 across the whole file).

#include "common/plugin_entry.h"
#include "kestrum/element.h"
#include "kestrum/geometry_serializer_registry.h"
#include "kestrum/library_call.h"
#include "kestrum/taxonomy/values.h"
#include "kestrum/triangulation.h"
#include "serializers/registration.h"

#include <cerrno>
#include <charconv>
#include <fstream>
#include <system_error>

namespace {

using kestrum::serializers::geometry_serializer_context;
using kestrum::serializers::geometry_serializer_registry;

void put_number(std::ostream& os, double value) {
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    os.write(text, end - text);
}

class obj_writer : public kestrum::geom::geometry_serializer {
public:
    explicit obj_writer(const geometry_serializer_context& context) : out_(context.output, std::ios::binary) {
        if (!out_) {
            throw std::system_error(errno, std::generic_category(),
                                    "Unable to open " + context.output.string() + " for writing");
        }
    }

    // The host calls the writer directly, outside any call of the libraries: each call holds
    // cancellation off itself, so that a cancellation never meets a write in the middle of an element
    // or of the close, and acts at the host's next cancellation point instead.
    ~obj_writer() override {
        const kestrum::impl::held_cancellation held;
        out_.close();
    }

    void write(const kestrum::geom::element& e) override {
        const kestrum::impl::held_cancellation held;
        write_element(e);
        // The system's reason is kept from the write that failed, before any other call may
        // change it.
        if (!out_ && error_ == 0) {
            error_ = errno;
        }
    }

    void finalize() override {
        const kestrum::impl::held_cancellation held;
        out_.close();
        if (!out_) {
            throw std::system_error(error_ != 0 ? error_ : errno, std::generic_category(), "Unable to write the OBJ file");
        }
    }

private:
    void write_element(const kestrum::geom::element& e) {
        out_ << "o " << e.unique_id << '\n';
        const auto* t = dynamic_cast<const kestrum::geom::triangulation_element*>(&e);
        if (!t || !t->geometry) {
            return;
        }
        const Eigen::Matrix4d m =
            e.transformation.matrix ? e.transformation.matrix->ccomponents() : Eigen::Matrix4d::Identity();
        const std::vector<double>& v = t->geometry->verts;
        for (std::size_t i = 0; i + 2 < v.size(); i += 3) {
            const Eigen::Vector3d p =
                m.block<3, 3>(0, 0) * Eigen::Vector3d(v[i], v[i + 1], v[i + 2]) + m.block<3, 1>(0, 3);
            out_ << 'v';
            for (int k = 0; k < 3; ++k) {
                out_ << ' ';
                put_number(out_, p(k));
            }
            out_ << '\n';
        }
        const std::vector<int>& f = t->geometry->triangles;
        for (std::size_t i = 0; i + 2 < f.size(); i += 3) {
            out_ << 'f' << ' ' << first_ + f[i] << ' ' << first_ + f[i + 1] << ' ' << first_ + f[i + 2] << '\n';
        }
        first_ += static_cast<long long>(v.size() / 3);
    }

    std::ofstream out_;
    int error_ = 0;
    // The OBJ number of the element's first vertex.
    long long first_ = 1;
};

[[maybe_unused]] void register_serializer(geometry_serializer_registry& registry,
                                          const kestrum::plugin::module& module) {
    kestrum::serializers::geometry_serializer_info info;
    info.name = TEST_FORMAT;
    info.description = "Wavefront OBJ";
    registry.bind(info, [](const geometry_serializer_context& c) { return std::make_shared<obj_writer>(c); }, {},
                  module);
}

} // namespace

KESTRUM_TEST_PLUGIN_ENTRY(kestrum::plugin::geometry_serializer, "geometry_" TEST_FORMAT, "", TEST_FORMAT)

KESTRUM_TEST_SERIALIZER_REGISTRATION(geometry_serializer_registry, kestrum_register_geometry_serializer_plugin_v1,
                                     register_serializer)
