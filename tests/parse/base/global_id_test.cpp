/*
 * Tests the GlobalId codec and the global_id class on top of it. The codec tests go from single
 * digit groups through whole 16-byte values to damaged text, with expanded and hex_bytes giving
 * both sides as byte vectors. The class tests compare text, UUID bytes and dashed form for one
 * known value. Uniqueness is tested across threads drawing at once, and across processes by
 * starting this program again for its disabled test and reading what that prints.
 */
#include "kestrum/global_id.h"

#include "kestrum/exception.h"
#include "kestrum/logger.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Starts from an empty vector because expand appends; the result is exactly what one call decoded.
std::vector<unsigned char> expanded(const std::string& text) {
    std::vector<unsigned char> out;
    expand(text, out);
    return out;
}

// Needs an even number of hex digits: a last single digit would become a byte of its own.
std::vector<unsigned char> hex_bytes(const std::string& hex) {
    std::vector<unsigned char> out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

} // namespace

TEST(global_id_codec, base64_pads_and_from_base64_reads) {
    EXPECT_EQ(base64(0, 2), "00");
    // 255 is 3 * 64 + 63, and 63 is written '$'.
    EXPECT_EQ(base64(255, 2), "3$");
    EXPECT_EQ(base64(63, 4), "000$");
    EXPECT_EQ(base64((1u << 24) - 1, 4), "$$$$");
    EXPECT_EQ(from_base64(""), 0u);
    EXPECT_EQ(from_base64("10"), 64u);
    EXPECT_EQ(from_base64("000z"), 61u);
    EXPECT_EQ(from_base64("$$$$$"), (1u << 30) - 1);
    // Accumulated modulo 2^32: 36 bits of digits keep their low 32.
    EXPECT_EQ(from_base64("$$$$$$"), 0xFFFFFFFFu);
    // The leading 1 stands for 64^6 = 2^36, wholly above the 32 bits kept.
    EXPECT_EQ(from_base64("1000000"), 0u);
}

TEST(global_id_codec, fixed_examples_round_trip) {
    struct example {
        std::string bytes_hex;
        std::string text;
    };
    // The first two digits hold one byte and each later group of four holds three bytes: 2 + 5 * 4
    // = 22 digits for 1 + 5 * 3 = 16 bytes. In the fourth example byte 01 gives "01", and 234567
    // splits into the six-bit values 8, 52, 21 and 39, written "8qLd".
    const example examples[] = {
        {"00000000000000000000000000000000", std::string(22, '0')},
        {"ffffffffffffffffffffffffffffffff", "3" + std::string(21, '$')},
        {"9808fd7fdc48478e9217628e833d5611", "2O2Fr$t4X7Zf8NOew3FLOH"},
        {"0123456789abcdef0123456789abcdef", "018qLdYQlDxm4ZHMU9gytl"},
        {"000102030405060708090a0b0c0d0e0f", "000G8310K61mW92WiC3GuF"},
    };
    for (const auto& e : examples) {
        auto bytes = hex_bytes(e.bytes_hex);
        EXPECT_EQ(compress(bytes.data()), e.text);
        EXPECT_EQ(expanded(e.text), bytes) << e.text;
    }
}

TEST(global_id_codec, random_bytes_round_trip) {
    // The fixed seed makes a failing round repeatable.
    std::mt19937 engine(12345);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int n = 0; n < 2000; ++n) {
        std::vector<unsigned char> bytes(16);
        for (auto& b : bytes) {
            b = static_cast<unsigned char>(byte(engine));
        }
        const std::string text = compress(bytes.data());
        ASSERT_EQ(text.size(), 22u);
        // The first digit carries only the top two bits of the first byte, so it can't exceed 3.
        ASSERT_LE(text[0], '3');
        ASSERT_EQ(expanded(text), bytes);
    }
}

TEST(global_id_codec, expand_appends_and_reads_leniently) {
    const std::string id = "2O2Fr$t4X7Zf8NOew3FLOH";
    const auto bytes = hex_bytes("9808fd7fdc48478e9217628e833d5611");

    std::vector<unsigned char> twice;
    expand(id, twice);
    expand(id, twice);
    EXPECT_EQ(twice.size(), 32u);

    struct lenient {
        std::string text;
        std::string bytes_hex;
    };
    // Worked values: the two digits "FL" left in the second case are 15 * 64 + 21 = 981, or 0003d5
    // as three bytes. In the last case "4O" is 4 * 64 + 24 = 280 = 0x118, of which 0x18 is kept.
    const lenient cases[] = {
        {id + "Z", "9808fd7fdc48478e9217628e833d5611"},             // 23rd character not read
        {id.substr(0, 20), "9808fd7fdc48478e9217628e830003d5"},         // last group of two digits
        {id.substr(0, 18), "9808fd7fdc48478e9217628e83000000"},         // empty last group
        {"4" + id.substr(1), "1808fd7fdc48478e9217628e833d5611"},       // only 8 bits of the first group
    };
    for (const auto& c : cases) {
        EXPECT_EQ(expanded(c.text), hex_bytes(c.bytes_hex)) << c.text;
    }
    EXPECT_EQ(expanded(id), bytes);
}

TEST(global_id_codec, bad_text_fails_without_appending) {
    const std::string id = "2O2Fr$t4X7Zf8NOew3FLOH";
    std::string with_nul = id;
    // std::string carries the NUL as an ordinary character, so the decoder has to refuse it and
    // not take it for the end of the text.
    with_nul[7] = '\0';
    for (const std::string& text : {"-" + id.substr(1), id.substr(0, 10) + "+" + id.substr(11), with_nul,
                                    id.substr(0, 21) + "\xC3"}) {
        // The byte already present shows that a failure leaves the vector untouched, even when the
        // bad character is the last one and the earlier groups are valid.
        std::vector<unsigned char> out{7};
        try {
            expand(text, out);
            ADD_FAILURE() << "accepted " << text;
        } catch (const kestrum::exception& e) {
            EXPECT_STREQ(e.what(), "Failed to decode GlobalId");
        }
        EXPECT_EQ(out, std::vector<unsigned char>{7});
        EXPECT_THROW(from_base64(text), kestrum::exception);
    }
    // The last group starts at character 18. Text of 18 characters leaves it empty and is accepted
    // above, while these shorter ones end before it and fail with std::out_of_range instead of
    // kestrum::exception.
    for (std::size_t length : {0u, 1u, 5u, 17u}) {
        std::vector<unsigned char> out;
        try {
            expand(id.substr(0, length), out);
            ADD_FAILURE() << "accepted " << length << " characters";
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "Failed to decode GlobalId") << length;
        }
        EXPECT_TRUE(out.empty());
    }
}

TEST(global_id, made_from_text) {
    kestrum::logger log;
    const kestrum::global_id id("2O2Fr$t4X7Zf8NOew3FLOH", log);
    EXPECT_EQ(static_cast<const std::string&>(id), "2O2Fr$t4X7Zf8NOew3FLOH");
    EXPECT_EQ(id.formatted(), "9808fd7f-dc48-478e-9217-628e833d5611");
    const boost::uuids::uuid& bytes = id;
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin(), bytes.end()), hex_bytes("9808fd7fdc48478e9217628e833d5611"));

    const kestrum::global_id all_ones("3" + std::string(21, '$'), log);
    EXPECT_EQ(all_ones.formatted(), "ffffffff-ffff-ffff-ffff-ffffffffffff");

    // The text is kept as given, even beyond 22 characters.
    const kestrum::global_id longer("2O2Fr$t4X7Zf8NOew3FLOHx", log);
    EXPECT_EQ(static_cast<const std::string&>(longer), "2O2Fr$t4X7Zf8NOew3FLOHx");
    EXPECT_EQ(longer.formatted(), id.formatted());

    try {
        kestrum::global_id bad("2O2Fr-t4X7Zf8NOew3FLOH", log);
        ADD_FAILURE() << "accepted a character outside the alphabet";
    } catch (const kestrum::exception& e) {
        EXPECT_STREQ(e.what(), "Failed to decode GlobalId");
    }
    EXPECT_THROW(kestrum::global_id("2O2Fr$t4X7Zf8NOew", log), std::out_of_range);
}

TEST(global_id, new_identifiers_are_unique_version_4_uuids_from_many_threads) {
    constexpr int threads = 8;
    constexpr int per_thread = 12500;
    // Sized before any thread starts, so each worker appends to its own inner vector and the outer
    // one never moves; no lock is needed.
    std::vector<std::vector<std::string>> drawn(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop changes it while workers run; drawn may be a
        // reference since the threads are joined before it goes away.
        workers.emplace_back([&drawn, t] {
            kestrum::logger log;
            for (int i = 0; i < per_thread; ++i) {
                const kestrum::global_id id(log);
                const boost::uuids::uuid& u = id;
                // Each thread checks its own draws; the shared part is only the generator.
                if (u.version() != boost::uuids::uuid::version_random_number_based ||
                    u.variant() != boost::uuids::uuid::variant_rfc_4122 ||
                    kestrum::global_id(static_cast<const std::string&>(id), log).formatted() != id.formatted()) {
                    // The worker stops here, which leaves its list short; the size check after the
                    // joins then fails and prints this entry. A bad last draw gives a full list,
                    // but its text fails the check of length and first digit.
                    drawn[t].push_back("bad: " + id.formatted());
                    return;
                }
                drawn[t].push_back(id);
            }
        });
    }
    for (auto& w : workers) {
        w.join();
    }
    std::set<std::string> unique;
    for (const auto& list : drawn) {
        ASSERT_EQ(list.size(), static_cast<std::size_t>(per_thread)) << list.back();
        for (const auto& text : list) {
            ASSERT_TRUE(text.size() == 22 && text[0] >= '0' && text[0] <= '3') << text;
            unique.insert(text);
        }
    }
    EXPECT_EQ(unique.size(), static_cast<std::size_t>(threads * per_thread));
}

// Run in a process of its own by the next test: prints the first GlobalId the process hands out.
TEST(global_id, DISABLED_first_of_a_process) {
    // The DISABLED_ prefix keeps this out of normal runs. The printed words are the marker the
    // helper below searches for, so both must change together.
    kestrum::logger log;
    std::cout << "first global id: " << static_cast<const std::string&>(kestrum::global_id(log)) << "\n";
}

namespace {

// The first GlobalId of a fresh process, read from this test program started once more.
std::string first_global_id_of_a_new_process() {
    // The process id is filled in here, before the shell starts: /proc/self/exe inside the command
    // would not name this program. Error output is merged so that a failed start can be shown.
    const std::string command =
        "/proc/" + std::to_string(getpid()) +
        "/exe --gtest_also_run_disabled_tests --gtest_filter=global_id.DISABLED_first_of_a_process 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return "cannot start";
    }
    std::string output;
    char buffer[256];
    // Reads to the end of the output, so the child is not cut off while still writing.
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        output += buffer;
    }
    pclose(pipe);
    const std::string marker = "first global id: ";
    const std::size_t at = output.find(marker);
    // Without the marker the whole output is returned, and the caller's length check fails and
    // prints it.
    return at == std::string::npos ? output : output.substr(at + marker.size(), 22);
}

} // namespace

TEST(global_id, two_processes_hand_out_different_identifiers) {
    const std::string first = first_global_id_of_a_new_process();
    const std::string second = first_global_id_of_a_new_process();
    ASSERT_EQ(first.size(), 22u) << first;
    ASSERT_EQ(second.size(), 22u) << second;
    EXPECT_NE(first, second);
}
