/*
 * Fixes the exact text that print() writes for a range of item kinds. Rows of a table build an
 * item, printed() collects its text at a given indent, and the result is compared with a golden
 * string, spaces and final newline included. Two further tests follow an edge whose source
 * instance goes away and a stream with its own number format.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kestrum/instance_data.h"
#include "kestrum/taxonomy.h"
#include "support/product_schema.h"

using namespace kestrum::geom::taxonomy;

namespace {

std::string printed(const item& i, int indent) {
    std::ostringstream out;
    i.print(out, indent);
    return out.str();
}

// With orientation and sense left unset, both brackets of the printed edge stay blank.
std::shared_ptr<edge> unit_edge() {
    auto e = make<edge>();
    e->start = make<point3>(0, 0, 0);
    e->end = make<point3>(1, 0, 0);
    return e;
}

// `build` runs when its row is checked, so the items are made fresh and don't outlive the
// comparison. `expected` includes the leading `indent` spaces.
struct print_case {
    std::string name;
    std::function<std::shared_ptr<item>()> build;
    int indent;
    std::string expected;
};

} // namespace

TEST(item_print, golden_texts) {
    // Nested parts start 4 columns in, as in a circle at 0 with its radius at 4. Style differs:
    // its labels start 5 in and a colour starts below the end of its label, so 0 + 5 + 7 letters
    // of diffuse gives 12 spaces and 2 + 5 + 8 of specular gives 15. Matrix numbers run column by
    // column, which puts m(0, 3) = 1 at the thirteenth place. In an edge the first bracket marks a
    // reversed orientation and the second a false sense.
    const std::vector<print_case> table{
        {"empty collection", [] { return make<collection>(); }, 2, "  collection\n"},
        {"circle, placement without components",
         [] {
             auto c = make<circle>();
             c->radius = 2.5;
             c->matrix = make<matrix4>();
             return c;
         },
         0, "circle\n    matrix4\n    radius 2.5\n"},
        {"circle, empty placement",
         [] {
             auto c = make<circle>();
             c->radius = 2.5;
             return c;
         },
         0, "circle\n    matrix4\n    radius 2.5\n"},
        {"edge with point trims", [] { return unit_edge(); }, 0,
         "edge [ ] [ ]\n    start\n    point3 0 0 0\n    end\n    point3 1 0 0\n"},
        {"reversed edge with a parameter start",
         [] {
             auto e = unit_edge();
             e->reverse();
             e->start = 0.5;
             return e;
         },
         0, "edge [R] [ ]\n    start\n    parameter 0.5\n    end\n    point3 1 0 0\n"},
        {"edge with sense false, a basis and no trims",
         [] {
             auto e = make<edge>();
             e->sense = false;
             e->basis = make<line>();
             return e;
         },
         1, " edge [ ] [R]\n     line\n         matrix4\n     start\n     end\n"},
        {"closed shell of one empty face",
         [] {
             auto s = make<shell>();
             s->closed = true;
             s->children.push_back(make<face>());
             return s;
         },
         0, "shell\n    face\n    closed yes\n"},
        {"shell closed false and unknown",
         [] {
             auto outer = make<collection>();
             auto a = make<shell>();
             a->closed = false;
             outer->children = {a, make<shell>()};
             return outer;
         },
         0, "collection\n    shell\n        closed no\n    shell\n        closed unknown\n"},
        {"loop at an identity within 1e-12",
         [] {
             auto l = make<loop>();
             Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
             m(0, 3) = 1e-13;
             l->matrix = make<matrix4>(m);
             return l;
         },
         0, "loop\n"},
        {"loop moved by (1, 0, 0)",
         [] {
             auto l = make<loop>();
             Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
             m(0, 3) = 1;
             l->matrix = make<matrix4>(m);
             return l;
         },
         0, "loop\n    matrix4 1 0 0 0 0 1 0 0 0 0 1 0 1 0 0 1\n"},
        {"style with a diffuse colour",
         [] {
             auto s = make<style>("IfcWall");
             s->diffuse.components() << 0.9, 0.9, 0.9;
             s->surface.components() << 1, 1, 1;
             return s;
         },
         0, "style\n     name IfcWall\n     diffuse\n            colour 0.9 0.9 0.9\n"},
        {"style with a specular colour",
         [] {
             auto s = make<style>("x");
             s->specular.components() << 0.5, 0.25, 1;
             return s;
         },
         2, "  style\n       name x\n       specular\n               colour 0.5 0.25 1\n"},
        {"point without components", [] { return make<point3>(); }, 0, "point3\n"},
        {"ellipse", [] {
             auto e = make<ellipse>();
             e->radius = 3;
             e->radius2 = 1.5;
             return e;
         },
         0, "ellipse\n    matrix4\n    radii 3 1.5\n"},
        {"extrusion without a kind line",
         [] {
             auto x = make<extrusion>();
             x->depth = 4;
             x->direction = make<direction3>(0, 0, 1);
             x->basis = make<circle>();
             x->matrix = make<matrix4>(Eigen::Matrix4d::Identity());
             return x;
         },
         0, "extrusion 4\n    direction3 0 0 1\n    circle\n        matrix4\n        radius 0\n"},
        {"face with a surface",
         [] {
             auto f = make<face>();
             f->basis = make<plane>();
             return f;
         },
         0, "face\n    basis\n        plane\n"},
        {"loft with an axis",
         [] {
             auto l = make<loft>();
             l->children.push_back(make<collection>());
             l->axis = make<line>();
             return l;
         },
         0, "loft\n    collection\n    axis\n        line\n            matrix4\n"},
        {"function items print their kind", [] { return make<functor_item>(1.0, nullptr, 5, 1); }, 3,
         "   functor_item\n"},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        // The temporary pointer from build() lives until the whole expression ends, so the
        // reference passed to printed() stays valid.
        EXPECT_EQ(printed(*c.build(), c.indent), c.expected);
    }
}

TEST(item_print, edge_names_its_instance_only_while_it_lives) {
    const auto& schema = kestrum::test::product_schema::get();
    // Kept in a variable so that the record can be released later; the edge's instance doesn't
    // keep it alive.
    auto record = kestrum::test::make_record(schema.triple, 12, 3);
    auto e = unit_edge();
    e->instance = express::base(record);

    std::ostringstream text;
    // The expected line is taken from the instance itself, so this test fixes where the text
    // stands and not how a record is written. The check for #12= below makes sure that the text
    // isn't empty.
    e->instance.to_string(text, false);
    EXPECT_EQ(printed(*e, 0), "edge [ ] [ ]\n    start\n    point3 0 0 0\n    end\n    point3 1 0 0\n    " +
                                  text.str() + "\n");
    EXPECT_NE(text.str().find("#12="), std::string::npos);

    // With its record gone the instance is expired, and the edge has to leave out the line instead
    // of reaching for the record.
    record.reset();
    EXPECT_EQ(printed(*e, 0), "edge [ ] [ ]\n    start\n    point3 0 0 0\n    end\n    point3 1 0 0\n");
}

TEST(item_print, numbers_follow_the_stream_format) {
    // Printed straight to a stream set up here, since printed() makes its own. Three significant
    // digits turn 1/3 into 0.333; the default of six would give 0.333333.
    point3 p(1.0 / 3, 2, 3);
    std::ostringstream out;
    out.precision(3);
    p.print(out, 0);
    EXPECT_EQ(out.str(), "point3 0.333 2 3\n");
}
