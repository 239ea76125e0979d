// Must not compile: leaving lowercase hexadecimal digits unreported is for the library's own second
// pass over a text, kept out of the installed headers.
#include "kestrum/character_decoder.h"

void read_again(kestrum::character_decoder<kestrum::file_reader<kestrum::full_buffer_impl>>& decoder) {
    decoder.leave_lowercase_hex_unreported();
}
