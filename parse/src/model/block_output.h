#pragma once

#include <cstddef>
#include <memory>
#include <ostream>
#include <streambuf>

namespace kestrum::impl {

// Gathers text and hands it to a target stream a whole block at a time, so that a file stream
// makes one system call per block rather than one per line. Nothing reaches the target before a
// block is full or `hand_over` is called; a target that refuses text keeps its own failbit or
// badbit, and the gathering goes on regardless.
class block_output : public std::streambuf {
public:
    static constexpr std::size_t block_size = std::size_t{256} << 10;

    explicit block_output(std::ostream& target);

    // Writes the text gathered so far to the target.
    void hand_over();

protected:
    int_type overflow(int_type c) override;

private:
    std::ostream& target_;
    std::unique_ptr<char[]> block_;
};

} // namespace kestrum::impl
