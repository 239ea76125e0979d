/*
 * Fills one fixed block with text, writes it to the target when full or asked, then starts over.
 */
#include "model/block_output.h"

namespace kestrum::impl {

block_output::block_output(std::ostream& target) : target_(target), block_(new char[block_size]) {
    setp(block_.get(), block_.get() + block_size);
}

void block_output::hand_over() {
    target_.write(pbase(), pptr() - pbase());
    setp(block_.get(), block_.get() + block_size);
}

block_output::int_type block_output::overflow(int_type c) {
    // Emptying the block first gives sputc room, so it cannot re-enter overflow.
    hand_over();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        sputc(traits_type::to_char_type(c));
    }
    return traits_type::not_eof(c);
}

} // namespace kestrum::impl
