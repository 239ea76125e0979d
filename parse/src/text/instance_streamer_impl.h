#pragma once

// The instance streamer's template bodies, compiled once per reader kind by the reading-chain
// sources.

#include <algorithm>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "threads/forced_unwind.h"
#include "base/message_capture.h"
#include "text/attribute_list_parser_impl.h"
#include "text/header_parser_impl.h"
#include "text/instance_header_consumer.h"
#include "kestrum/exception.h"
#include "kestrum/file.h"
#include "kestrum/instance_data.h"
#include "kestrum/instance_streamer.h"
#include "kestrum/library_call.h"
#include "kestrum/logger.h"
#include "kestrum/schema.h"
#include "kestrum/spf_header.h"
#include "text/spf_lexer_impl.h"
#include "text/watched_file.h"

namespace kestrum {

namespace impl {

// Counts the ";" tokens ahead, passing over string literals, and remembers where the last one ends.
template <typename R>
class semicolon_consumer {
public:
    static constexpr bool needs_text = false;

    semicolon_consumer(spf_lexer<R>& lexer, bool stop_at_first) : stop_at_first(stop_at_first), lexer_(lexer) {}

    bool punctuation(char c, std::size_t offset) {
        if (c != ';') {
            return false;
        }
        ++count;
        end_of_last = offset + 1;
        return stop_at_first;
    }
    bool string_literal(std::size_t) {
        lexer_.decoder().skip();
        return false;
    }
    bool identifier(std::size_t, int) { return false; }
    bool binary(std::size_t, const std::string&) { return false; }
    bool enumeration(std::size_t, const std::string&) { return false; }
    bool word(std::size_t, const std::string&) { return false; }

    bool stop_at_first;
    std::size_t count = 0;
    std::uint64_t end_of_last = 0;

private:
    spf_lexer<R>& lexer_;
};

inline void mark_entity_and_subtypes(const entity& e, std::vector<bool>& bits) {
    bits[static_cast<std::size_t>(e.schema_index())] = true;
    for (const entity* sub : e.subtypes()) {
        mark_entity_and_subtypes(*sub, bits);
    }
}

// The reader owned by a whole-buffer streamer. Clang instantiates constrained constructors with
// the class even for reader kinds that fail their constraint, so the reader is made through a
// function that compiles for every kind; only whole-buffer streamers ever call it.
template <typename R, typename Argument>
std::unique_ptr<R> make_owned_reader(const Argument& argument) {
    if constexpr (whole_buffer_reader<R>) {
        return std::make_unique<R>(argument);
    } else {
        return nullptr;
    }
}

} // namespace impl

// A constructor acts on a cancellation only where it opens a file, at its entry, before the file is
// opened; the rest of it holds.
template <typename R>
instance_streamer<R>::instance_streamer(const std::string& path, bool, file* f, logger& log)
    requires whole_buffer_reader<R>
    : reader_(nullptr), file_(f), storage_(nullptr, log), logger_(&log) {
    const impl::library_call call;
    owned_reader_ = impl::make_owned_reader<R>(path);
    reader_ = owned_reader_.get();
    lexer_ = std::make_unique<spf_lexer<R>>(reader_, log);
    initialize_header();
}

template <typename R>
instance_streamer<R>::instance_streamer(void* data, int length, file* f, logger& log)
    requires whole_buffer_reader<R>
    : owned_reader_(impl::make_owned_reader<R>(caller_fed_tag{})),
      reader_(owned_reader_.get()),
      lexer_(std::make_unique<spf_lexer<R>>(reader_, log)),
      file_(f),
      storage_(nullptr, log),
      logger_(&log) {
    const impl::held_cancellation held;
    if (length < 0) {
        throw std::invalid_argument("Negative length of the data to read");
    }
    reader_->source()->push_next_page(std::string_view(static_cast<const char*>(data), static_cast<std::size_t>(length)));
    initialize_header();
}

template <typename R>
instance_streamer<R>::instance_streamer(R* reader, file* f, logger& log)
    : reader_(reader),
      lexer_(std::make_unique<spf_lexer<R>>(reader_, log)),
      file_(f),
      storage_(nullptr, log),
      logger_(&log) {
    const impl::held_cancellation held;
    initialize_header();
}

template <typename R>
instance_streamer<R>::instance_streamer(file* f, logger& log)
    requires whole_buffer_reader<R>
    : owned_reader_(impl::make_owned_reader<R>(caller_fed_tag{})),
      reader_(owned_reader_.get()),
      lexer_(std::make_unique<spf_lexer<R>>(reader_, log)),
      file_(f),
      storage_(nullptr, log),
      logger_(&log),
      pushed_(true) {
    storage_.owner = file_;
    storage_.references = &references_;
}

template <typename R>
instance_streamer<R>::instance_streamer(R* reader, const instance_streamer& other, logger& log)
    : reader_(reader),
      lexer_(std::make_unique<spf_lexer<R>>(reader_, log)),
      file_(other.file_),
      schema_(other.schema_),
      storage_(nullptr, log),
      status_(0),
      logger_(&log),
      yield_header_instances_(false),
      bypassed_types_(other.bypassed_types_),
      bypass_bits_(other.bypass_bits_),
      chunk_(true) {
    storage_.owner = file_;
    storage_.schema = schema_;
    storage_.references = &references_;
    storage_.references_in_place = other.storage_.references_in_place;
}

template <typename R>
instance_streamer<R>::~instance_streamer() = default;

template <typename R>
instance_streamer<R>::operator bool() const {
    return status_ == 0 && lexer_ && reader_ && !reader_->eof();
}

template <typename R>
spf_header* instance_streamer<R>::header() const {
    if (file_ && file_->header) {
        return file_->header.get();
    }
    return own_header_.get();
}

template <typename R>
spf_header* instance_streamer<R>::ensure_header() {
    if (spf_header* existing = header()) {
        return existing;
    }
    // A file without a header record of its own still gets its header read, into the streamer's.
    own_header_ = std::make_unique<spf_header>(nullptr, logger_);
    return own_header_.get();
}

template <typename R>
void instance_streamer<R>::initialize_header() {
    const impl::library_call call;
    storage_.owner = file_;
    storage_.schema = schema_;
    storage_.references = &references_;
    if (!lexer_ || !reader_ || reader_->size() == 0 || reader_->eof()) {
        return;
    }
    spf_header* target = ensure_header();
    const impl::header_outcome outcome = impl::parse_header(*lexer_, storage_, *target, *logger_, schema_, pushed_);
    lexer_->reset_pool();
    if (outcome == impl::header_outcome::not_started) {
        return;
    }
    if (outcome == impl::header_outcome::schema_chosen) {
        status_ = 0;
    }
    storage_.owner = file_;
    storage_.schema = schema_;
    materialize_bypass_types();
}

template <typename R>
auto instance_streamer<R>::read_instance() -> std::optional<instance> {
    const impl::library_call call;
    return next_instance_();
}

template <typename R>
auto instance_streamer<R>::next_instance_() -> std::optional<instance> {
    std::optional<instance> result;
    if (yield_header_instances_ && header_instances_yielded_ <= 2) {
        if (const spf_header* h = header()) {
            std::shared_ptr<instance_data> record = h->entity_record(header_instances_yielded_++);
            const declaration* decl = record->declaration();
            result.emplace(0, decl, std::move(record));
            return result;
        }
    }
    if (status_ != 0 || !lexer_ || !reader_ || reader_->eof()) {
        if (status_ == 0 && lexer_ && reader_) {
            report_end_before_endsec_();
        }
        return result;
    }
    const std::uint64_t limit = pushed_ ? complete_statements_end_() : reader_->size();
    if (reader_->offset() >= limit) {
        return result;
    }

    auto parse = [this, &result](int name, const declaration* decl, std::size_t) {
        // Names are read as int and kept as the 32-bit unsigned numbers the models file them by.
        const std::uint32_t id = static_cast<std::uint32_t>(name);
        try {
            std::shared_ptr<instance_data> record = storage_.load(lexer_.get(), id, decl, decl->as_entity(), -1);
            if (chunk_) {
                impl::message_capture::progress(*logger_, id);
            } else if (++instance_count_ % 1000 == 0) {
                logger_->status("\r#" + std::to_string(id), false);
            }
            result.emplace(id, decl, std::move(record));
            return true;
        } catch (const invalid_token_exception& e) {
            status_ = 4;
            logger_->message(logger::error, e, express::base());
            return false;
        }
    };
    impl::instance_header_consumer<R, std::vector<bool>, decltype(parse)> consumer(
        *lexer_, limit, schema_, &bypass_bits_, &bypassed_instances_, logger_, &parse, &type_cache_, true, &section_);
    try {
        // A malformed name between instances is skipped with its statement, and the scan goes on.
        for (bool scanned = false; !scanned;) {
            try {
                lexer_->scan(consumer);
                scanned = true;
            } catch (const invalid_token_exception& e) {
                if (pushed_ && reader_->eof()) {
                    // A name cut by the end of the pushed bytes, so after the last whole statement
                    // (a bypassed instance was passed over up to it): read once it is complete.
                    reader_->seek(limit);
                    break;
                }
                if (status_ != 0 || !consumer.skip_malformed_name(e)) {
                    throw;
                }
            }
        }
        if (consumer.resume) {
            reader_->seek(consumer.resume_offset);
        } else if (reader_->offset() > limit) {
            // Only white space and comments followed the last whole statement, and the pages may
            // end inside a comment: the next call reads them again from the statement end.
            reader_->seek(limit);
        }
        if (status_ == 0 && reader_->eof()) {
            report_end_before_endsec_();
        }
    } catch (const invalid_token_exception& e) {
        status_ = 4;
        logger_->message(logger::error, e, express::base());
    } catch (const std::out_of_range&) {
        if (pushed_) {
            // The pages end inside a comment opener after the last whole statement.
            reader_->seek(limit);
        } else {
            status_ = 4;
            logger_->message(logger::error, "Parsing terminated", express::base());
        }
    } catch (const exception& e) {
        status_ = 4;
        logger_->message(logger::error, std::string(e.what()) + ". Parsing terminated", express::base());
    } catch (const std::bad_alloc&) {
        // Memory that runs out says nothing about the text: the read fails as what it is.
        throw;
    } catch (const impl::file_changed&) {
        // Nor does a file that changed while it was read.
        throw;
    } catch (...) {
        // Nor does a cancellation of the reading thread.
        impl::pass_on_forced_unwind();
        status_ = 4;
        logger_->message(logger::error, "Parsing terminated", express::base());
    }
    if (consumer.cached_failures) {
        std::erase_if(type_cache_, [](const auto& entry) { return entry.second == nullptr; });
    }
    lexer_->reset_pool();
    return result;
}

// Input that ends before the DATA section is closed may have lost instances: the instances read
// are kept, and the cut is reported once. Pushed pages may always be followed by more.
template <typename R>
void instance_streamer<R>::report_end_before_endsec_() {
    if (pushed_ || section_ == impl::after_data) {
        return;
    }
    section_ = impl::after_data;
    logger_->message(logger::error, impl::input_ends_before_endsec_text(reader_->size()), express::base());
}

template <typename R>
std::vector<std::uint32_t>& instance_streamer<R>::bypassed_instances() {
    std::sort(bypassed_instances_.begin(), bypassed_instances_.end());
    return bypassed_instances_;
}

template <typename R>
std::vector<std::shared_ptr<instance_data>> instance_streamer<R>::steal_instances() {
    return std::exchange(storage_.instances, {});
}

template <typename R>
void instance_streamer<R>::bypass_types(const std::set<std::string>& names) {
    if (schema_ == nullptr) {
        return;
    }
    for (const std::string& name : names) {
        try {
            bypassed_types_.push_back(schema_->declaration_by_name(name));
        } catch (const exception&) {
            // A type this schema does not have has no instances to pass over.
        }
    }
    materialize_bypass_types();
}

template <typename R>
void instance_streamer<R>::materialize_bypass_types() {
    if (schema_ == nullptr) {
        return;
    }
    bypass_bits_.assign(schema_->declarations().size(), false);
    for (const declaration* decl : bypassed_types_) {
        if (const entity* e = decl->as_entity()) {
            impl::mark_entity_and_subtypes(*e, bypass_bits_);
        }
    }
}

template <typename R>
void instance_streamer<R>::push_page(const std::string& page)
    requires whole_buffer_reader<R>
{
    const impl::library_call call;
    reader_->source()->push_next_page(page);
    if (status_ != 2) {
        return;
    }
    // A header the models could not open either (FILE_SCHEMA not a list of names, a schema
    // without IfcRoot) is reported as a model's open reports it, not thrown at the feeder.
    try {
        initialize_header();
        if (status_ == 0) {
            schema_->declaration_by_name("IfcRoot");
        }
    } catch (const std::exception& e) {
        logger_->message(logger::error, "SYS", 404, e, express::base());
        schema_ = nullptr;
        status_ = 1;
    }
}

template <typename R>
std::size_t instance_streamer<R>::count_semicolons_(bool stop_at_first) const {
    R ahead = *reader_;
    spf_lexer<R> lexer(&ahead, *logger_);
    impl::semicolon_consumer<R> consumer(lexer, stop_at_first);
    try {
        lexer.scan(consumer);
    } catch (const std::out_of_range&) {
        // The buffered bytes end inside a token: what follows is not there yet.
    } catch (const invalid_token_exception&) {
        // An instance name cut by the end of the buffered bytes ("#", "#+") is not complete
        // yet, not malformed; one that ends before them is.
        if (!ahead.eof()) {
            throw;
        }
    }
    return consumer.count;
}

template <typename R>
bool instance_streamer<R>::has_semicolon() const
    requires whole_buffer_reader<R>
{
    return count_semicolons_(true) != 0;
}

template <typename R>
std::size_t instance_streamer<R>::semicolon_count() const
    requires whole_buffer_reader<R>
{
    return count_semicolons_(false);
}

// Pages may end anywhere, also inside a token, so a push-mode call reads only the statements whose
// ";" is already buffered; the rest waits for later pages. Only the bytes pushed since the last
// search, and the unfinished statement before them, are searched again.
template <typename R>
std::uint64_t instance_streamer<R>::complete_statements_end_() {
    const std::uint64_t size = reader_->size();
    if (size == looked_ahead_) {
        return complete_end_;
    }
    // No statement can have ended without a ";" byte among the new bytes.
    R fresh = *reader_;
    fresh.seek(looked_ahead_);
    if (fresh.contiguous().find(';') == std::string_view::npos) {
        looked_ahead_ = size;
        return complete_end_;
    }
    R ahead = *reader_;
    ahead.seek(std::max<std::uint64_t>(complete_end_, reader_->offset()));
    // Literals are read again once complete; warnings about them belong to that reading.
    logger quiet;
    spf_lexer<R> lexer(&ahead, quiet);
    impl::semicolon_consumer<R> consumer(lexer, false);
    try {
        lexer.scan(consumer);
    } catch (const std::out_of_range&) {
        // Ends inside a token: the statement is not complete yet.
    } catch (const std::exception&) {
        // A malformed token that does not touch the end of the buffer stays malformed whatever
        // follows: let the reading meet it and report it as the whole buffer would.
        if (!ahead.eof()) {
            consumer.end_of_last = std::max<std::uint64_t>(consumer.end_of_last, ahead.offset());
        }
    }
    complete_end_ = std::max<std::uint64_t>(complete_end_, consumer.end_of_last);
    looked_ahead_ = size;
    return complete_end_;
}

} // namespace kestrum
