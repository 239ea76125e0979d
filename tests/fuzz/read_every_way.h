#pragma once

// Arbitrary bytes handed to the reader in each way a caller can hand them over: as a memory block
// read into a model, as pages pushed into a streamer, and as a file indexed lazily. Whatever the
// bytes, reading must end with a status, logged diagnostics or the library's own exception, never
// with another exception, a crash, a hang, a leak or undefined behaviour; and whatever model it
// produced must write a text that reads back to the same text. The fuzzer and the replay of its
// findings run this.

#include "kestrum/exception.h"
#include "kestrum/express.h"
#include "kestrum/file.h"
#include "kestrum/instance_data.h"
#include "kestrum/instance_streamer.h"
#include "kestrum/logger.h"
#include "kestrum/plugin.h"
#include "kestrum/reading_threads.h"
#include "read/chunked_read.h"

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <streambuf>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <variant>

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

inline std::string written(const file& model) {
    std::ostringstream text;
    text << model;
    return text.str();
}

[[noreturn]] inline void oracle_failed(const char* way, const std::string& what, const std::string& text) {
    std::cerr << way << ": " << what << "\n" << text << "\n";
    std::abort();
}

// The line of `text` that holds byte `at`.
inline std::string_view line_at(std::string_view text, std::size_t at) {
    const std::size_t before = at == 0 ? std::string_view::npos : text.rfind('\n', at - 1);
    const std::size_t start = before == std::string_view::npos ? 0 : before + 1;
    return text.substr(start, text.find('\n', at) - start);
}

// The end of the instance name ("#" and digits) that starts at `at`, or `at` when none does.
inline std::size_t name_end(std::string_view text, std::size_t at) {
    std::size_t end = at + 1;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
        ++end;
    }
    return at < text.size() && text[at] == '#' && end > at + 1 ? end : at;
}

// The end of the list that starts at `at` when it holds nothing but empty lists ("()", "(())",
// "((),())"), or `at` when no such list starts there.
inline std::size_t empty_lists_end(std::string_view text, std::size_t at) {
    int depth = 0;
    for (std::size_t i = at; i < text.size(); ++i) {
        if (text[i] == '(') {
            ++depth;
        } else if (text[i] == ')') {
            if (--depth == 0) {
                return i + 1;
            }
        } else if (text[i] != ',' || depth == 0) {
            break;
        }
    }
    return at;
}

// Where `after`, the text written from a reading of the written text `before`, first differs from
// it, as a position in each; none when they are the same. With `settling`, the differences a
// reading settles are passed over: it drops references to instances that `before` does not hold,
// and empty lists (or lists of empty lists) where the schema takes no list. What it drops becomes
// "$" in an attribute and is left out of a list.
inline std::optional<std::pair<std::size_t, std::size_t>> first_difference(std::string_view before,
                                                                            std::string_view after, bool settling) {
    // Every instance of a written text starts a line with its name.
    std::set<std::string_view> names;
    for (std::size_t line = 0; settling && line < before.size();) {
        names.insert(before.substr(line, name_end(before, line) - line));
        const std::size_t next = before.find('\n', line);
        line = next == std::string_view::npos ? before.size() : next + 1;
    }
    // The end of a value at `at` that a reading may drop, or `at`.
    const auto droppable = [&](std::size_t at) {
        if (const std::size_t end = empty_lists_end(before, at); end != at) {
            return end;
        }
        const std::size_t end = name_end(before, at);
        return end != at && names.count(before.substr(at, end - at)) == 0 ? end : at;
    };
    const auto digit = [](std::string_view text, std::size_t at) {
        return at < text.size() && text[at] >= '0' && text[at] <= '9';
    };
    std::size_t b = 0;
    std::size_t a = 0;
    std::size_t alike = 0; // bytes the texts have in common since the last difference passed over
    while (b < before.size() || a < after.size()) {
        if (b < before.size() && a < after.size() && before[b] == after[a]) {
            ++b;
            ++a;
            ++alike;
            continue;
        }
        if (!settling) {
            return std::pair(b, a);
        }
        // The texts may part inside a value that was dropped: in its name, as "#12" does from
        // "#1", or after its "(".
        if (digit(before, b) || digit(after, a)) {
            while (alike > 0 && digit(before, b - 1)) {
                --b;
                --a;
                --alike;
            }
        }
        if (droppable(b) == b && alike > 0 && (before[b - 1] == '#' || before[b - 1] == '(') &&
            droppable(b - 1) != b - 1) {
            --b;
            --a;
        }
        alike = 0;
        const bool null_after = a < after.size() && after[a] == '$';
        if (const std::size_t end = droppable(b); end != b) {
            // An attribute becomes null; an element is left out of its list with its comma.
            a += null_after ? 1 : 0;
            b = null_after || end == before.size() || before[end] != ',' ? end : end + 1;
        } else if (b < before.size() && before[b] == ',' && droppable(b + 1) != b + 1) {
            // An element after the last one kept.
            b = droppable(b + 1);
        } else {
            return std::pair(b, a);
        }
    }
    return std::nullopt;
}

// Whatever model an open produced, the text written from it is a clean exchange file: it reads
// back with status 0, and every reading keeps it as it is, but for what a reading settles (see
// first_difference): empty lists where the schema takes no list, and references to instances the
// text does not hold, which a model whose reading stopped early may name. The text of a model read
// to the end is settled by one reading. That of a stopped reading may take two: a list of
// references that loses all of them in the first reading is written "()", which the second reading
// may drop. From there on, each writing gives the very same text.
inline void check_written_text_reads_back(const char* way, const file& model) {
    if (model.schema() == nullptr || !std::holds_alternative<impl::in_memory_file_storage>(model.storage)) {
        return;
    }
    const int settling_readings = model.status == 0 ? 1 : 2;
    std::string text = written(model);
    for (int reading = 1; reading <= settling_readings + 1; ++reading) {
        logger log;
        discard_log(log);
        file again(text.data(), static_cast<int>(text.size()), log);
        if (again.status != 0) {
            oracle_failed(way, "written text reads back with status " + std::to_string(again.status), text);
        }
        std::string rewritten = written(again);
        if (const auto at = first_difference(text, rewritten, reading <= settling_readings)) {
            oracle_failed(way,
                          "reading " + std::to_string(reading) + " of the written text changes its line\n" +
                              std::string(line_at(text, at->first)) + "\ninto\n" +
                              std::string(line_at(rewritten, at->second)) + "\nThe text read:",
                          text);
        }
        text = std::move(rewritten);
    }
}

// `lines` without the "[YYYY-MM-DD HH:MM:SS]" local times of the messages.
inline std::string without_times(const std::string& lines) {
    static constexpr std::string_view shape = "[0000-00-00 00:00:00]";
    std::string result;
    for (std::size_t at = 0; at < lines.size();) {
        bool time = at + shape.size() <= lines.size();
        for (std::size_t i = 0; time && i < shape.size(); ++i) {
            const char c = lines[at + i];
            time = shape[i] == '0' ? c >= '0' && c <= '9' : c == shape[i];
        }
        if (time) {
            at += shape.size();
        } else {
            result += lines[at++];
        }
    }
    return result;
}

// What a caller sees of a read: its status lines, messages, status and the model as written text.
// `open` makes the model with the logger given; `way` names the reading in a report.
template <typename Open>
std::string what_a_read_shows(const char* way, Open&& open) {
    logger log;
    discard_log(log);
    std::ostringstream status_lines;
    std::ostringstream messages;
    log.set_output(&status_lines, &messages);
    std::ostringstream text;
    read_expecting_library_errors(way, [&] {
        const std::unique_ptr<file> model = open(log);
        use_model(*model);
        check_written_text_reads_back(way, *model);
        text << model->status << "\n";
        if (model->status == 0 || model->status == 4) {
            text << *model;
        }
    });
    return status_lines.str() + "\n---\n" + without_times(messages.str()) + "\n---\n" + text.str();
}

inline std::string read_memory_block(std::string bytes) {
    return what_a_read_shows("memory block", [&](logger& log) {
        return std::make_unique<file>(bytes.data(), static_cast<int>(bytes.size()), log);
    });
}

// Reads on one thread and again on three, with chunks so small that chunk boundaries fall inside
// every kind of token, and aborts when the two reads differ in what a caller sees.
template <typename Read>
void read_on_threads(std::string_view bytes, Read&& read) {
    impl::parallel_reading& reading = impl::parallel_reading::settings();
    const unsigned threads = reading_threads();
    set_reading_threads(1);
    const std::string single = read();
    set_reading_threads(3);
    const std::size_t chunk_bytes = reading.chunk_bytes.exchange(1 + bytes.size() % 61);
    const std::string several = read();
    set_reading_threads(threads);
    reading.chunk_bytes = chunk_bytes;
    if (several != single) {
        std::cerr << "reading on three threads differs from reading on one:\n" << single << "\n---\n" << several;
        std::abort();
    }
}

inline void read_memory_block_on_threads(std::string_view bytes) {
    read_on_threads(bytes, [&] { return read_memory_block(std::string(bytes)); });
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
inline void read_lazily_on_threads(std::string_view bytes) {
    const int descriptor = memfd_create("kestrum-fuzz", 0);
    if (descriptor < 0) {
        return;
    }
    if (write(descriptor, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size())) {
        const std::string path = "/proc/self/fd/" + std::to_string(descriptor);
        read_on_threads(bytes, [&] {
            return what_a_read_shows("lazy index", [&](logger& log) {
                auto model = std::make_unique<file>(uninitialized_tag{}, log);
                model->lazy_indexing = true;
                // Damaged text falls back on a full read, through the page cache.
                model->paged_reading = true;
                model->initialize(path, filetype::spf, true);
                return model;
            });
        });
    }
    close(descriptor);
}

// Schema plug-ins are looked for in `plugin_directory` from the first call on.
inline void search_plugins_in(const std::string& plugin_directory) {
    static const bool searched = (plugin::set_search_paths({plugin_directory}), true);
    (void)searched;
}

inline void read_every_way(std::string_view bytes, const std::string& plugin_directory) {
    search_plugins_in(plugin_directory);
    read_memory_block_on_threads(bytes);
    read_pushed_pages(bytes);
    read_lazily_on_threads(bytes);
}

} // namespace kestrum::fuzz
