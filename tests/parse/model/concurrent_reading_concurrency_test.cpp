// A lazily opened model, once prepared, is read from eight threads at once, each reading every
// instance's text and the instances that refer to it; every thread sees what one thread sees.

#include "kestrum/file.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "parse/file_fixture.h"

namespace kestrum::test {
namespace {

// Points and polylines through them: #i is a point for i in 1..n, #n + i a polyline through
// #i and #i % n + 1, so that every point is referred to twice.
std::string polylines(int n) {
    std::string data;
    // Built by appending: optimised, chains of string additions make GCC warn about overlapping
    // copies that cannot happen.
    for (int i = 1; i <= n; ++i) {
        data += '#';
        data += std::to_string(i);
        data += "=IFCCARTESIANPOINT((";
        data += std::to_string(i);
        data += ".,0.,0.));\n";
    }
    for (int i = 1; i <= n; ++i) {
        data += '#';
        data += std::to_string(n + i);
        data += "=IFCPOLYLINE((#";
        data += std::to_string(i);
        data += ",#";
        data += std::to_string(i % n + 1);
        data += "));\n";
    }
    return spf_file(data);
}

// Every instance's text and the ids of the instances that refer to it, in id order.
std::string read_all(file& model, int count) {
    std::string out;
    for (int id = 1; id <= count; ++id) {
        out += text_of(model.instance_by_id(id));
        for (const express::base& referring : model.instances_by_reference(id)) {
            out += " <" + std::to_string(referring.id());
        }
        out += "\n";
    }
    return out;
}

TEST(concurrent_reading_concurrency, a_prepared_lazy_model_reads_alike_on_eight_threads) {
    constexpr int n = 300;
    temp_directory folder;
    logger log;
    const auto expected_model = open_text(polylines(n), open_mode::full, log, folder);
    const std::string expected = read_all(*expected_model, 2 * n);

    const auto model = open_text(polylines(n), open_mode::lazy, log, folder);
    ASSERT_EQ(model->status, 0);
    ASSERT_TRUE(model->lazy_indexing);
    model->prepare_for_concurrent_reading();
    std::vector<std::string> seen(8);
    std::vector<std::thread> readers;
    for (std::size_t t = 0; t < seen.size(); ++t) {
        readers.emplace_back([&, t] { seen[t] = read_all(*model, 2 * n); });
    }
    for (std::thread& reader : readers) {
        reader.join();
    }
    for (const std::string& one : seen) {
        EXPECT_EQ(one, expected);
    }
}

} // namespace
} // namespace kestrum::test
