#pragma once

#include "kestrum/conversion_result.h"
#include "kestrum/taxonomy.h"
#include "kestrum/triangulation.h"

#include "geometry/conversion/double_number.h"

#include <Eigen/Geometry>

#include <atomic>
#include <locale>
#include <memory>
#include <sstream>
#include <vector>

namespace kestrum::geom::test {

// What the library asked of the recording shapes that share it.
struct shape_record {
    std::vector<Eigen::Matrix4d> moved;
    std::vector<Eigen::Matrix4d> frames;
    std::vector<Eigen::Matrix4d> triangulation_placements;
    std::vector<int> item_ids;
    std::vector<int> style_indices;
    std::vector<double> deflections;
};

// A kernel shape made of triangles (three points each) that records every call into a shared
// record (none when the record is null, so that shapes may be used from several threads) and
// counts its live objects, so that tests can see leaks and ownership.
class recording_shape : public conversion_result_shape {
public:
    recording_shape(std::vector<Eigen::Vector3d> triangle_points, std::shared_ptr<shape_record> record,
                    bool closed = false)
        : points(std::move(triangle_points)), record_(std::move(record)), closed_(closed) {
        ++live;
    }
    recording_shape(const recording_shape& other) : conversion_result_shape(other), points(other.points),
        record_(other.record_), closed_(other.closed_) {
        ++live;
    }
    ~recording_shape() override { --live; }

    std::string_view kernel_name() const override { return "recording"; }

    void triangulate_into(geom::settings, const taxonomy::matrix4& placement, triangulation* target, int item_id,
                          int style_index, logger&) const override {
        if (record_) {
            record_->triangulation_placements.push_back(placement.ccomponents());
            record_->item_ids.push_back(item_id);
            record_->style_indices.push_back(style_index);
        }
        for (std::size_t i = 0; i < points.size(); ++i) {
            const Eigen::Vector3d p = (placement.ccomponents() * points[i].homogeneous()).template head<3>();
            target->triangles.push_back(target->addVertex(0, 0, p.x(), p.y(), p.z()));
            if (i % 3 == 2) {
                target->triangle_materials.push_back(style_index);
                target->triangle_items.push_back(item_id);
            }
        }
    }

    void serialize(const taxonomy::matrix4& placement, std::string& out) const override {
        std::ostringstream text;
        text.imbue(std::locale::classic());
        for (const Eigen::Vector3d& point : points) {
            const Eigen::Vector3d p = (placement.ccomponents() * point.homogeneous()).template head<3>();
            text << "v " << p.x() << ' ' << p.y() << ' ' << p.z() << '\n';
        }
        out += text.str();
    }

    bool is_closed() const override { return closed_; }

    opaque_number area() const override {
        double sum = 0.0;
        for (std::size_t i = 0; i + 2 < points.size(); i += 3) {
            sum += (points[i + 1] - points[i]).cross(points[i + 2] - points[i]).norm() / 2.0;
        }
        return number(sum);
    }

    // The number of triangles; an empty number for a shape without triangles.
    opaque_number volume() const override {
        return points.empty() ? opaque_number() : number(static_cast<double>(points.size() / 3));
    }

    // The shape is its own compound: nothing is made that could fail and leave the caller unsure
    // who owns the shape.
    conversion_result_shape* to_compound() override { return this; }

    conversion_result_shape* add_to_compound(conversion_result_shape* other) const override {
        auto* compound = new recording_shape(*this);
        const auto& more = dynamic_cast<const recording_shape&>(*other).points;
        compound->points.insert(compound->points.end(), more.begin(), more.end());
        return compound;
    }

    conversion_result_shape* moved(std::shared_ptr<taxonomy::matrix4> m) const override {
        const Eigen::Matrix4d& matrix = m ? m->ccomponents() : taxonomy::eigen_defaults<Eigen::Matrix4d>();
        if (record_) {
            record_->moved.push_back(matrix);
        }
        auto* placed = new recording_shape(*this);
        for (Eigen::Vector3d& p : placed->points) {
            p = (matrix * p.homogeneous()).template head<3>();
        }
        return placed;
    }

    // Reports the areas 1, 2 and 3.
    void projected_areas(const std::shared_ptr<taxonomy::matrix4>& frame, double& a, double& b, double& c,
                         double deflection) const override {
        if (record_) {
            record_->frames.push_back(frame->ccomponents());
            record_->deflections.push_back(deflection);
        }
        a = 1.0;
        b = 2.0;
        c = 3.0;
    }

    std::vector<Eigen::Vector3d> points;
    static inline std::atomic<int> live{0};

private:
    std::shared_ptr<shape_record> record_;
    bool closed_;
};

} // namespace kestrum::geom::test
