// Throughput of alignment evaluation: adaptive sampling of a long piecewise course (a new evaluator
// every iteration, so the sample cache never helps), placements at increasing distances, and
// transition curve points.

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "kestrum/function_item_evaluator.h"
#include "kestrum/helmert_curve_point.h"
#include "kestrum/logger.h"
#include "kestrum/taxonomy.h"

namespace {

using namespace kestrum::geom;
using namespace kestrum::geom::taxonomy;

// Rotation about z by the heading, with the origin in the last column. The first column is the
// direction of travel, from which course() reads the heading back.
Eigen::Matrix4d placement(const Eigen::Vector2d& origin, double heading) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m(0, 0) = std::cos(heading);
    m(1, 0) = std::sin(heading);
    m(0, 1) = -std::sin(heading);
    m(1, 1) = std::cos(heading);
    m.block<2, 1>(0, 3) = origin;
    return m;
}

// The heading is constant, and u is the distance from the origin along it.
class straight : public span_function {
public:
    straight(const Eigen::Vector2d& origin, double heading) : origin_(origin), heading_(heading) {}
    Eigen::Matrix4d operator()(double u) const override {
        return placement(origin_ + u * Eigen::Vector2d(std::cos(heading_), std::sin(heading_)), heading_);
    }

private:
    Eigen::Vector2d origin_;
    double heading_;
};

// Turns left with the given radius.
class arc : public span_function {
public:
    arc(const Eigen::Vector2d& origin, double heading, double radius)
        : origin_(origin), heading_(heading), radius_(radius) {}
    Eigen::Matrix4d operator()(double u) const override {
        const double turn = u / radius_;
        // End of the arc in a frame that starts at zero heading along x. For u = 30 and radius 200
        // the turn is 0.15 rad and the chord about (29.89, 2.25). It is then rotated by the start
        // heading and moved to the origin. The radius must not be zero, since u is divided by it.
        const Eigen::Vector2d chord(radius_ * std::sin(turn), radius_ * (1 - std::cos(turn)));
        const Eigen::Vector2d rotated(chord.x() * std::cos(heading_) - chord.y() * std::sin(heading_),
                                      chord.x() * std::sin(heading_) + chord.y() * std::cos(heading_));
        return placement(origin_ + rotated, heading_ + turn);
    }

private:
    Eigen::Vector2d origin_;
    double heading_;
    double radius_;
};

// Alternating straight spans of 50 and arcs of 30 (radius 200), joined end to end.
std::shared_ptr<piecewise_function> course(int span_count) {
    piecewise_function::spans_type spans;
    Eigen::Vector2d origin = Eigen::Vector2d::Zero();
    double heading = 0.0;
    for (int i = 0; i < span_count; ++i) {
        std::shared_ptr<span_function> f;
        double length;
        if (i % 2 == 0) {
            length = 50.0;
            f = std::make_shared<straight>(origin, heading);
        } else {
            length = 30.0;
            f = std::make_shared<arc>(origin, heading, 200.0);
        }
        // Evaluating the span at its own length gives the start of the next one, so position and
        // heading both carry on without a gap. This has to happen before the next span is built.
        const Eigen::Matrix4d end = (*f)(length);
        origin = end.block<2, 1>(0, 3);
        // atan2 brings the heading back into -pi to pi however far the course has turned. The
        // spans use it only through sine and cosine or add to it, so the lost full turns make no
        // difference.
        heading = std::atan2(end(1, 0), end(0, 0));
        spans.push_back(make<functor_item>(length, f, 0, 0));
    }
    return make<piecewise_function>(0.0, spans);
}

// The course is built once, outside the timing, while building the evaluator is part of each
// iteration. Samples add up over all iterations and kIsRate divides them by the elapsed time of
// the run.
void adaptive_sampling(benchmark::State& state) {
    const auto item = course(1000);
    const settings s;
    std::size_t samples = 0;
    for (auto _ : state) {
        const function_item_evaluator evaluator(s, item, kestrum::logger::root());
        const auto points = evaluator.evaluation_points();
        samples += points.size();
        benchmark::DoNotOptimize(points.data());
    }
    state.counters["samples_per_second"] = benchmark::Counter(static_cast<double>(samples), benchmark::Counter::kIsRate);
}
BENCHMARK(adaptive_sampling)->Unit(benchmark::kMillisecond);

void placements_at_increasing_distances(benchmark::State& state) {
    const auto item = course(1000);
    // One evaluator serves the whole run, unlike in adaptive_sampling, so anything it keeps
    // between calls can help later ones.
    const function_item_evaluator evaluator(settings(), item, kestrum::logger::root());
    const double end = item->end();
    double u = 0.0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(evaluator.evaluate(u));
        // A quarter is exact in binary, so the distance does not drift. Successive calls mostly
        // stay in one span: 200 steps cover a straight of 50 and 120 an arc of 30.
        u += 0.25;
        if (u > end) {
            u = 0.0;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(placements_at_increasing_distances);

void helmert_curve_points(benchmark::State& state) {
    double d = 1.0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(helmert_curve_point(300.0, 150.0, 400.0, d));
        // The last argument runs through 1, 2, ... 100 and starts again, so the calls do not all
        // repeat one input.
        d = d < 100.0 ? d + 1.0 : 1.0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(helmert_curve_points);

} // namespace
