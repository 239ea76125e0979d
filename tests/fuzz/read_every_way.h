#pragma once

// Arbitrary bytes handed to the reader in each way a caller can hand them over: as a memory block
// read into a model, as pages pushed into a streamer, and as a file indexed lazily. Whatever the
// bytes, reading must end with a status, logged diagnostics or the library's own exception, never
// with another exception, a crash, a hang, a leak or undefined behaviour; the fuzzer and the
// replay of its findings run this.

#include "kestrum/exception.h"
#include "kestrum/express.h"
#include "kestrum/file.h"
#include "kestrum/instance_data.h"
#include "kestrum/instance_streamer.h"
#include "kestrum/logger.h"
#include "kestrum/plugin.h"
#include "model/chunked_read.h"

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <string_view>
#include <typeinfo>

namespace kestrum::fuzz {

// Accepts and drops everything written to it, staying good so that every write is formatted.
inline std::ostream& null_stream() {
    class discarding_buffer : public std::streambuf {
    protected:
        int_type overflow(int_type c) override { return traits_type::not_eof(c); }
        std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
    };
    static discarding_buffer buffer;
    static std::ostream discard(&buffer);
    return discard;
}

// Formats every message, as a host that shows them would, and keeps none.
inline void discard_log(logger& log) {
    log.verbosity(logger::debug);
    log.set_output(&null_stream(), &null_stream());
}

// Queries the model and writes it, so that every instance is visited (and, when the model was
// indexed lazily, parsed).
inline void use_model(file& model) {
    std::size_t instances = 0;
    for (auto type = model.types_begin(); !(type == model.types_end()); ++type) {
        instances += model.instances_by_type_excl_subtypes(*type).size();
    }
    if (instances > 0 && model.ifcroot_type != nullptr) {
        model.instances_by_type(model.ifcroot_type);
    }
    null_stream() << model;
}

// Runs one way of reading. Bad input may end it with the library's own exception; any other
// exception is a fault, reported as a crash so that the fuzzer keeps the input.
template <typename Read>
void read_expecting_library_errors(const char* way, Read&& read) {
    try {
        read();
    } catch (const kestrum::exception&) {
    } catch (const std::exception& e) {
        std::cerr << way << ": unexpected " << typeid(e).name() << ": " << e.what() << "\n";
        std::abort();
    }
}

// The model as written text, or the status of a read that kept no model.
inline std::string read_memory_block(std::string bytes) {
    logger log;
    discard_log(log);
    std::ostringstream text;
    read_expecting_library_errors("memory block", [&] {
        file model(bytes.data(), static_cast<int>(bytes.size()), log);
        use_model(model);
        text << model.status << "\n";
        if (model.status == 0 || model.status == 4) {
            text << model;
        }
    });
    return text.str();
}

// Reads the block on one thread and again on three, with chunks so small that chunk boundaries
// fall inside every kind of token, and aborts when the two models differ.
inline void read_memory_block_on_threads(std::string_view bytes) {
    impl::parallel_reading& reading = impl::parallel_reading::settings();
    const unsigned threads = reading.threads.exchange(1);
    const std::string single = read_memory_block(std::string(bytes));
    reading.threads = 3;
    const std::size_t chunk_bytes = reading.chunk_bytes.exchange(1 + bytes.size() % 61);
    const std::string several = read_memory_block(std::string(bytes));
    reading.threads = threads;
    reading.chunk_bytes = chunk_bytes;
    if (several != single) {
        std::cerr << "reading on three threads differs from reading on one:\n" << single << "\n---\n" << several;
        std::abort();
    }
}

// Pages of changing lengths, so that page ends fall inside every kind of token.
inline void read_pushed_pages(std::string_view bytes) {
    static constexpr std::array<std::size_t, 8> page_lengths = {1, 5, 17, 64, 3, 251, 2, 1024};
    logger log;
    discard_log(log);
    read_expecting_library_errors("pushed pages", [&] {
        instance_streamer<file_reader<full_buffer_impl>> streamer(nullptr, log);
        std::size_t at = 0;
        for (std::size_t page = 0; at < bytes.size(); ++page) {
            const std::size_t length = page_lengths[page % page_lengths.size()];
            streamer.push_page(std::string(bytes.substr(at, length)));
            at += length;
            if (streamer.status() != 0 || !streamer.has_semicolon()) {
                continue;
            }
            while (auto instance = streamer.read_instance()) {
                express::base(std::get<2>(*instance)).to_string(null_stream(), true);
            }
        }
        streamer.steal_instances();
        streamer.bypassed_instances();
    });
}

// A lazy open needs a path; an in-memory file gives one without touching the disk.
inline void read_lazily(std::string_view bytes) {
    const int descriptor = memfd_create("kestrum-fuzz", 0);
    if (descriptor < 0) {
        return;
    }
    if (write(descriptor, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size())) {
        logger log;
        discard_log(log);
        read_expecting_library_errors("lazy index", [&] {
            file model(uninitialized_tag{}, log);
            model.lazy_indexing = true;
            // Damaged text falls back on a full read, through the page cache.
            model.paged_reading = true;
            model.initialize("/proc/self/fd/" + std::to_string(descriptor), filetype::spf, true);
            use_model(model);
        });
    }
    close(descriptor);
}

inline void read_every_way(std::string_view bytes, const std::string& plugin_directory) {
    static const bool searched = (plugin::set_search_paths({plugin_directory}), true);
    (void)searched;
    read_memory_block_on_threads(bytes);
    read_pushed_pages(bytes);
    read_lazily(bytes);
}

} // namespace kestrum::fuzz
