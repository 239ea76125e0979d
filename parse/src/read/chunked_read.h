#pragma once

// The data section of a full read, cut into chunks that worker threads parse while the reading
// thread files their instances in file order.
//
// A chunk begins where one call of the streamer would begin when one thread read the whole
// section: just after the ";" of a statement. Each call of the streamer depends on nothing but
// the offset it begins at, so a chunk read from its first offset until a call would begin at or
// beyond the next chunk's first offset yields exactly what one thread yields over those bytes.
// The cuts are only guessed from the bytes (a ";" followed by a "#"); the reading thread takes a
// chunk's results only when the chunk before it stopped right where it began, and reads it again
// itself from where the chunk before it stopped otherwise (a guess inside a string literal or a
// comment, damaged text). Records made on workers take their identities when they are filed, and
// their messages are written when they are filed, so nothing tells the two ways apart.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "threads/forced_unwind.h"
#include "base/heap_room.h"
#include "base/message_capture.h"
#include "base/parallel_reading.h"
#include "kestrum/instance_data.h"
#include "kestrum/instance_streamer.h"
#include "kestrum/logger.h"
#include "kestrum/storage.h"
#include "read/global_id_key.h"
#include "read/ordered_chunk_pool.h"
#include "text/instance_header_consumer.h"
#include "values/model_arena.h"
#include "values/record_identities.h"

namespace kestrum::impl {

// What one chunk yielded, as the reading thread needs it to file the instances.
struct data_chunk {
    struct instance_read {
        std::uint32_t name;
        const declaration* decl;
        std::shared_ptr<instance_data> record;
        global_id_key global_id;
        // Inverse records and typed values of the chunk made before this instance's call.
        std::size_t first_inverse;
        std::size_t typed_values_before;
        // What the chunk had logged when the call yielded this instance.
        message_capture::position messages;
    };

    std::uint64_t start = 0;
    // Where the section the calls stand in at the start and at the stop (the streamer keeps it
    // across its calls).
    std::uint8_t section_at_start = in_data;
    std::uint8_t section_at_stop = in_data;
    // The chunk's calls began before this offset.
    std::uint64_t end = 0;
    // Where the next call begins.
    std::uint64_t stop = 0;
    // The read ends in this chunk: a call yielded nothing, the status is no longer 0 or the input
    // is exhausted.
    bool ended = false;
    int status = 0;
    std::vector<instance_read> instances;
    std::vector<inverse_record> inverses;
    std::vector<std::shared_ptr<instance_data>> typed_values;
    std::vector<std::uint32_t> bypassed;
    logger log;
    message_capture capture{log};
    std::exception_ptr failure;
};

struct data_chunk_access {
    // The next instance of a read made on one thread, inside the call that reads.
    template <typename R>
    static auto next(instance_streamer<R>& streamer) {
        return streamer.next_instance_();
    }

    // Reads the calls of `chunk` that begin before its end, from its start on, with the settings of
    // `main`, the streamer that read the header, and the GlobalId key of each instance of
    // `filed_by_id`. Failures are kept in the chunk.
    template <typename R>
    static void read(const R& reader_at_data, const instance_streamer<R>& main, const global_id_types& filed_by_id,
                     data_chunk& chunk) {
        const record_identities::deferral deferral;
        try {
            R reader = reader_at_data;
            reader.seek(chunk.start);
            instance_streamer<R> streamer(&reader, main, chunk.log);
            streamer.section_ = chunk.section_at_start;
            // At the end of the input one more call reports whether the data section was closed.
            while (reader.eof() || reader.offset() < chunk.end) {
                const std::size_t first_inverse = streamer.inverses().records.size();
                auto next = streamer.next_instance_();
                if (!next) {
                    chunk.ended = true;
                    break;
                }
                auto& [name, decl, record] = *next;
                const global_id_key global_id = read_global_id_key(filed_by_id, decl, *record);
                chunk.instances.push_back({static_cast<std::uint32_t>(name), decl, std::move(record), global_id,
                                           first_inverse, streamer.storage_.instances.size(), chunk.capture.here()});
                if (streamer.status() != 0) {
                    chunk.ended = true;
                    break;
                }
            }
            chunk.ended = chunk.ended || reader.eof();
            chunk.status = streamer.status();
            chunk.stop = reader.offset();
            chunk.section_at_stop = streamer.section_;
            chunk.inverses = std::move(streamer.inverses().records);
            chunk.typed_values = streamer.steal_instances();
            chunk.bypassed = std::move(streamer.bypassed_instances_);
        } catch (...) {
            impl::pass_on_forced_unwind();
            chunk.failure = std::current_exception();
        }
    }

    template <typename R>
    static std::uint8_t section(const instance_streamer<R>& streamer) {
        return streamer.section_;
    }
};

// Offsets after `from` where chunks of about `chunk_bytes` begin: each just after a ";" that the
// next "#" follows, with white space between them allowed.
template <typename R>
std::vector<std::uint64_t> chunk_starts(const R& reader_at_data, std::size_t chunk_bytes) {
    std::vector<std::uint64_t> starts{reader_at_data.offset()};
    R reader = reader_at_data;
    const std::uint64_t size = reader.size();
    for (std::uint64_t wanted = starts.back() + chunk_bytes; wanted < size;
         wanted = std::max(wanted + chunk_bytes, starts.back() + 1)) {
        reader.seek(wanted);
        std::uint64_t found = 0;
        while (found == 0) {
            const std::string_view run = reader.contiguous();
            if (run.empty()) {
                break;
            }
            std::size_t i = run.find(';');
            for (; i != std::string_view::npos; i = run.find(';', i + 1)) {
                std::size_t next = i + 1;
                while (next < run.size() && (run[next] == ' ' || run[next] == '\n' || run[next] == '\r' ||
                                             run[next] == '\t')) {
                    ++next;
                }
                if (next < run.size() && run[next] == '#') {
                    found = reader.offset() + i + 1;
                    break;
                }
            }
            if (found == 0) {
                reader.seek(reader.offset() + run.size());
            }
        }
        if (found == 0) {
            break;
        }
        if (found > starts.back()) {
            starts.push_back(found);
        }
    }
    return starts;
}

// Worker threads reading the chunks of one data section ahead of the thread that files them.
template <typename R>
class chunked_read {
public:
    chunked_read(const R& reader_at_data, const instance_streamer<R>& main, const global_id_types& filed_by_id,
                 unsigned threads, std::size_t chunk_bytes)
        : reader_(reader_at_data),
          main_(main),
          filed_by_id_(filed_by_id),
          first_section_(data_chunk_access::section(main)),
          starts_([&] {
              std::vector<std::uint64_t> starts = chunk_starts(reader_at_data, chunk_bytes);
              starts.push_back(reader_at_data.size());
              return starts;
          }()),
          pool_(size()) {
        // The filing thread is one of the read's threads.
        const unsigned workers = std::max(1u, std::min<unsigned>(threads - 1, static_cast<unsigned>(size())));
        // Each worker's records and values come from an arena of its own that the model owns.
        model_arena* const model = model_arena::current();
        // About one chunk ready for each worker beyond the one being filed. A worker that cannot
        // start leaves its chunks to the others, or, with none at all, to the filing thread.
        try {
            pool_.start(workers, std::size_t{workers} + 1, [&] {
                model_arena* const arena = model == nullptr ? nullptr : model->companion();
                return [this, arena, workers] {
                    const arena_scope in_arena(arena);
                    bool ending = false;
                    pool_.serve([this, arena, workers, &ending](std::size_t chunk) {
                        // The peak of the read comes as the last chunks are read, all workers at once:
                        // the last huge page of each one's arena blocks and heap, filled in part, would
                        // add up then. A worker's last chunk is read in small pages instead.
                        if (!ending && chunk + workers >= size()) {
                            ending = true;
                            if (arena != nullptr) {
                                arena->end_in_small_pages();
                            }
                            end_room_on_this_thread(reader_.size());
                        }
                        if (!ending) {
                            keep_room_on_this_thread(reader_.size());
                        }
                        // Past the first chunk, a cut is guessed to fall inside the data section.
                        return read_chunk(starts_[chunk], chunk == 0 ? first_section_ : std::uint8_t{in_data},
                                          starts_[chunk + 1]);
                    });
                    // Nothing more comes from this worker's arena, nor from its heap.
                    if (arena != nullptr) {
                        arena->release_unused();
                    }
                    give_back_room_on_this_thread(reader_.size());
                };
            });
        } catch (const std::system_error&) {
        }
    }

    chunked_read(const chunked_read&) = delete;
    chunked_read& operator=(const chunked_read&) = delete;

    std::size_t size() const { return starts_.size() - 1; }
    // Where chunk i begins; the end of the input for i == size().
    std::uint64_t start(std::size_t i) const { return starts_[i]; }

    // Chunk i once it is read, read again from `position` in `section` on this thread when it
    // began elsewhere. The chunks before it are no longer needed.
    data_chunk& take(std::size_t i, std::uint64_t position, std::uint8_t section) {
        std::unique_ptr<data_chunk>& chunk = pool_.workers() == 0 ? pool_.taken(i) : pool_.take(i);
        if (i > 0) {
            pool_.taken(i - 1).reset();
        }
        if (!chunk || starts_[i] != position || chunk->section_at_start != section) {
            chunk = read_chunk(position, section, starts_[i + 1]);
        }
        if (chunk->failure) {
            std::rethrow_exception(chunk->failure);
        }
        return *chunk;
    }

private:
    std::unique_ptr<data_chunk> read_chunk(std::uint64_t start, std::uint8_t section, std::uint64_t end) const {
        auto chunk = std::make_unique<data_chunk>();
        chunk->start = start;
        chunk->section_at_start = section;
        chunk->end = end;
        data_chunk_access::read(reader_, main_, filed_by_id_, *chunk);
        return chunk;
    }

    const R& reader_;
    const instance_streamer<R>& main_;
    const global_id_types& filed_by_id_;
    const std::uint8_t first_section_;
    // Where each chunk begins, and the end of the input.
    const std::vector<std::uint64_t> starts_;
    // Last, so that its workers are joined before what they read from goes.
    ordered_chunk_pool<data_chunk> pool_;
};

// Calls `work(begin, end, log)` for `threads` consecutive parts of the positions 0 to `count` on as
// many threads, this one included, each with a logger of its own, and then writes what each part
// logged to `target`, part after part, as one thread doing all of the work in position order would
// have written it.
template <typename Work>
void in_parts(unsigned threads, std::size_t count, logger& target, Work&& work) {
    struct part {
        logger log;
        message_capture capture{log};
        std::exception_ptr failure;
    };
    const std::size_t parts = std::max<std::size_t>(1, std::min<std::size_t>(threads, count));
    std::vector<std::unique_ptr<part>> done;
    for (std::size_t i = 0; i < parts; ++i) {
        done.push_back(std::make_unique<part>());
    }
    on_threads(parts, [&](std::size_t i) {
        try {
            work(count * i / parts, count * (i + 1) / parts, done[i]->log);
        } catch (...) {
            impl::pass_on_forced_unwind();
            done[i]->failure = std::current_exception();
        }
    });
    for (const auto& finished : done) {
        if (finished->failure) {
            std::rethrow_exception(finished->failure);
        }
    }
    for (const auto& finished : done) {
        finished->capture.replay(target, finished->capture.here(), [](std::uint32_t) {});
    }
}

} // namespace kestrum::impl
