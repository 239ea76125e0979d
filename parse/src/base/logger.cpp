#include "kestrum/logger.h"

#include "kestrum/schema.h"
#include "base/json_text.h"
#include "base/logger_access.h"
#include "base/message_capture.h"
#include "base/utf8.h"
#include "kestrum/library_call.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <functional>
#include <iterator>
#include <new>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace kestrum {

namespace {

constexpr std::string_view severity_strings[] = {"Performance", "Debug", "notice", "warning", "error"};
constexpr std::wstring_view wide_severity_strings[] = {L"Performance", L"Debug", L"notice", L"warning", L"error"};

template <class Ch>
std::basic_string_view<Ch> severity_name(logger::severity level) {
    if constexpr (std::is_same_v<Ch, char>) {
        return severity_strings[level];
    } else {
        return wide_severity_strings[level];
    }
}

// Narrow text for a wide sink, one wide character per character: valid UTF-8 is decoded, and every
// other byte becomes the ISO 8859-1 character of its value, as the JSON format carries it.
template <class Ch>
std::basic_string<Ch> widen(std::string_view text) {
    if constexpr (std::is_same_v<Ch, char>) {
        return std::string(text);
    } else {
        std::wstring wide;
        wide.reserve(text.size());
        for (std::size_t at = 0; at < text.size();) {
            char32_t code_point = static_cast<unsigned char>(text[at]);
            const std::size_t length = impl::utf8_sequence_at(text, at, code_point);
            wide += static_cast<wchar_t>(code_point);
            at += length == 0 ? 1 : length;
        }
        return wide;
    }
}

// Local time "%F %T", optionally with the milliseconds of the current second. localtime_r keeps
// loggers on different threads from sharing the C library's static time buffer.
std::string local_time(bool with_milliseconds) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm parts{};
    localtime_r(&seconds, &parts);
    char text[64];
    std::size_t length = std::strftime(text, sizeof text, "%F %T", &parts);
    if (with_milliseconds) {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
        text[length++] = '.';
        text[length++] = static_cast<char>('0' + ms / 100);
        text[length++] = static_cast<char>('0' + ms / 10 % 10);
        text[length++] = static_cast<char>('0' + ms % 10);
    }
    return std::string(text, length);
}

std::string message_code(const char (&category)[4], unsigned short number) {
    std::string digits = std::to_string(number);
    if (digits.size() < 3) {
        digits.insert(0, 3 - digits.size(), '0');
    }
    return std::string(category, 3) + digits;
}

bool exists(const express::base& handle) { return !handle.expired(); }

// The exchange-file text of an instance that still exists, or nothing. A stream that runs out of
// memory would quietly keep what it had, a text cut anywhere or none at all; this one throws.
std::optional<std::string> instance_text(const express::base& handle) {
    if (!exists(handle)) {
        return std::nullopt;
    }
    std::ostringstream os;
    os.exceptions(std::ios::badbit);
    handle.to_string(os, false);
    return os.str();
}

// What stands for an instance whose text could not be written: its number and type, and why. Made
// in a buffer of its own, since what failed is most often an allocation.
std::string unwritten_instance(const express::base& handle, const char* reason) {
    const declaration& type = *handle.declaration();
    char text[512];
    const int length =
        type.as_entity() != nullptr
            ? std::snprintf(text, sizeof text, "#%u=%s, whose text could not be written: %s",
                            static_cast<unsigned>(handle.id()), type.name().c_str(), reason)
            : std::snprintf(text, sizeof text, "%s, whose text could not be written: %s", type.name().c_str(), reason);
    return std::string(text, std::min(static_cast<std::size_t>(std::max(length, 0)), sizeof text - 1));
}

// The instance's text; with `named_if_unwritable`, what stands for it when it cannot be written.
std::optional<std::string> shown_instance(const express::base& handle, bool named_if_unwritable) {
    if (!named_if_unwritable) {
        return instance_text(handle);
    }
    try {
        return instance_text(handle);
    } catch (const std::exception& e) {
        return unwritten_instance(handle, e.what());
    }
}

// A long instance is cut so that one message stays one readable line.
std::optional<std::string> instance_line(const express::base& handle, bool named_if_unwritable) {
    auto text = shown_instance(handle, named_if_unwritable);
    if (text && text->size() >= 260) {
        text->resize(256);
        *text += "...";
    }
    return text;
}

// The current product's text; a product that cannot be written is left out of the message, since
// a diagnostic must never fail because of unrelated model state.
std::optional<std::string> product_text(const express::base& product) {
    try {
        return instance_text(product);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The product's GlobalId; a product whose GlobalId cannot be read only loses this piece of the
// line, for the same reason.
std::optional<std::string> product_global_id(const express::base& product) {
    try {
        if (!exists(product) || product.declaration()->as_entity() == nullptr) {
            return std::nullopt;
        }
        return static_cast<std::string>(express::entity(product).get("GlobalId"));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// What a message shows of the model, read before the logger's lock is taken: reading an instance
// may load it, and loading reports through this very logger.
struct model_pieces {
    std::optional<std::string> global_id;
    std::optional<std::string> product;
    std::optional<std::string> instance;
};

template <class Ch>
std::basic_string<Ch> plain_text_message(logger::severity level, const std::string& code, const model_pieces& pieces,
                                         const std::string& text) {
    std::string rest;
    if (!code.empty()) {
        rest.append("[").append(code).append("] ");
    }
    rest.append("[").append(local_time(level == logger::performance)).append("] ");
    if (pieces.global_id) {
        rest.append("{").append(*pieces.global_id).append("} ");
    }
    rest.append(text).append("\n");
    if (pieces.instance) {
        rest.append(*pieces.instance).append("\n");
    }
    std::basic_string<Ch> line(1, Ch('['));
    line.append(severity_name<Ch>(level));
    line.append(widen<Ch>("] "));
    line.append(widen<Ch>(rest));
    return line;
}

// One compact object per line. The strings are escaped here rather than by a JSON library, so
// that the line stays valid UTF-8 JSON whatever bytes the model's texts hold.
template <class Ch>
std::basic_string<Ch> json_message(logger::severity level, const std::string& code, const model_pieces& pieces,
                                   const std::string& text) {
    std::basic_string<Ch> line(1, Ch('{'));
    const auto add = [&line](std::string_view key, std::string_view value) {
        if (line.size() > 1) {
            line += Ch(',');
        }
        line.append(impl::json_string<Ch>(key)).append(1, Ch(':')).append(impl::json_string<Ch>(value));
    };
    add("level", severity_strings[level]);
    if (!code.empty()) {
        add("code", code);
    }
    if (pieces.product) {
        add("product", *pieces.product);
    }
    add("message", text);
    if (pieces.instance) {
        add("instance", *pieces.instance);
    }
    add("time", local_time(false));
    line.append(widen<Ch>("}\n"));
    return line;
}

// Adds text to a logger's own buffer whole, or not at all: a string stream that runs out of memory
// keeps what it took so far and gives up quietly, and a cut line would read as a whole message.
void buffer_whole(std::stringstream& buffer, const std::string& text) {
    const std::size_t before = buffer.view().size();
    buffer << text;
    if (buffer.bad()) {
        // Taking the text out and putting it back moves it; shortening it allocates nothing.
        std::string kept = std::move(buffer).str();
        kept.resize(before);
        buffer.clear();
        buffer.str(std::move(kept));
        buffer.seekp(0, std::ios::end);
        throw std::bad_alloc();
    }
}

} // namespace

log_message::log_message(int severity_, const std::string& code_, const std::string& time_,
                         const std::string& message_, const express::base& instance_, const express::base& product_)
    : code{}, severity(severity_), time(time_), message(message_) {
    // A message is made in catch handlers too, where no cancellation may unwind.
    const impl::held_cancellation held;
    code_.copy(code, 6);
    instance = instance_text(instance_).value_or(std::string());
    product = instance_text(product_).value_or(std::string());
}

logger::logger() = default;

logger& logger::root() {
    static logger instance;
    return instance;
}

void logger::set_output(std::ostream* status, std::ostream* log) {
    status_stream_ = status;
    log_stream_ = log != nullptr ? log : &buffer_;
    wide_status_stream_ = nullptr;
    wide_log_stream_ = nullptr;
}

void logger::set_output(std::wostream* status, std::wostream* log) {
    wide_status_stream_ = status;
    wide_log_stream_ = log;
    status_stream_ = nullptr;
    log_stream_ = nullptr;
}

void logger::message(severity level, const char (&category)[4], unsigned short number, const std::string& text,
                     const express::base& instance) {
    if (level < verbosity()) {
        return;
    }
    message(level, message_code(category, number), text, instance);
}

void logger::message(severity level, const char (&category)[4], unsigned short number, const std::exception& e,
                     const express::base& instance) {
    if (level < verbosity()) {
        return;
    }
    message(level, message_code(category, number), e.what(), instance);
}

void logger::message(severity level, const std::string& text, const express::base& instance) {
    if (level < verbosity()) {
        return;
    }
    message(level, std::string(), text, instance);
}

void logger::message(severity level, const std::exception& e, const express::base& instance) {
    if (level < verbosity()) {
        return;
    }
    message(level, std::string(), e.what(), instance);
}

void logger::message(severity level, const std::string& code, const std::string& text,
                     const express::base& instance) {
    product_message(level, code, text, instance, product_);
}

void impl::logger_access::message_naming_instance(logger& log, logger::severity level, const char (&category)[4],
                                                  unsigned short number, const std::string& text,
                                                  const express::base& instance) {
    if (level < log.verbosity()) {
        return;
    }
    log.product_message(level, message_code(category, number), text, instance, log.product_,
                        logger::unwritable_instance::named);
}

void logger::product_message(severity level, const std::string& code, const std::string& text,
                             const express::base& instance, const express::base& product,
                             unwritable_instance unwritable) {
    // Filtered messages leave no trace and cost neither a lock nor an allocation.
    if (level < verbosity()) {
        return;
    }
    // Messages are written in catch handlers and by threads that must not unwind; a cancellation
    // meeting the stream's write would also leave the caller's stream failed.
    const impl::held_cancellation held;
    if (capture_ != nullptr) {
        capture_->keep_message(level, code, text, instance, unwritable);
        return;
    }

    const format output = format_;
    const bool has_stream = log_stream_ != nullptr || wide_log_stream_ != nullptr;
    const bool named_if_unwritable = unwritable == unwritable_instance::named;
    std::optional<log_message> record;
    model_pieces pieces;
    std::exception_ptr failure;
    try {
        if (output == in_memory) {
            record.emplace(level, code, local_time(false), text, express::base(), express::base());
            record->instance = shown_instance(instance, named_if_unwritable).value_or(std::string());
            record->product = product_text(product).value_or(std::string());
        } else if (has_stream && output == json) {
            pieces.product = product_text(product);
            pieces.instance = shown_instance(instance, named_if_unwritable);
        } else if (has_stream) {
            pieces.global_id = product_global_id(product);
            pieces.instance = instance_line(instance, named_if_unwritable);
        }
    } catch (...) {
        failure = std::current_exception();
    }

    std::lock_guard<std::mutex> lock(mutex_);
    if (level == performance) {
        const auto now = std::chrono::steady_clock::now();
        if (!performance_epoch_) {
            performance_epoch_ = now;
        }
        const double t =
            static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - *performance_epoch_).count()) /
            1e9;
        if (text.size() >= 5 && text.compare(0, 5, "done ") == 0) {
            const std::string name = text.substr(5);
            performance_totals_[name] += t - performance_starts_[name];
        } else {
            performance_starts_[text] = t;
        }
    }
    if (level > max_severity()) {
        max_severity_.store(level, std::memory_order_relaxed);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }

    if (output == in_memory) {
        messages_.push_back(std::move(*record));
    } else if (log_stream_ != nullptr) {
        write_line(output == json ? json_message<char>(level, code, pieces, text)
                                  : plain_text_message<char>(level, code, pieces, text));
    } else if (wide_log_stream_ != nullptr) {
        write_line(output == json ? json_message<wchar_t>(level, code, pieces, text)
                                  : plain_text_message<wchar_t>(level, code, pieces, text));
    }
}

template <class Ch>
void logger::write_line(const std::basic_string<Ch>& line) {
    std::basic_ostream<Ch>* os;
    if constexpr (std::is_same_v<Ch, char>) {
        if (log_stream_ == &buffer_) {
            buffer_whole(buffer_, line);
            return;
        }
        os = log_stream_;
    } else {
        os = wide_log_stream_;
    }
    *os << line;
    os->flush();
}

template <class Ch>
void write_status(std::basic_ostream<Ch>& os, const std::string& text, bool newline) {
    // A cancellation met by a write fails the caller's stream for every later line.
    const impl::held_cancellation held;
    os << widen<Ch>(text);
    if (newline) {
        os << Ch('\n');
    }
    os.flush();
}

template void write_status<char>(std::ostream&, const std::string&, bool);
template void write_status<wchar_t>(std::wostream&, const std::string&, bool);

void logger::status(const std::string& text, bool newline) {
    const impl::held_cancellation held;
    if (capture_ != nullptr) {
        capture_->keep_status(text, newline);
        return;
    }
    if (status_stream_ != nullptr) {
        write_status(*status_stream_, text, newline);
    } else if (wide_status_stream_ != nullptr) {
        write_status(*wide_status_stream_, text, newline);
    }
}

void logger::progress_bar(int filled) {
    if (filled < 0 || filled > 50) {
        throw std::invalid_argument("progress bar needs 0 to 50 filled cells, got " + std::to_string(filled));
    }
    const std::string bar = "\r[" + std::string(static_cast<std::size_t>(filled), '#') +
                            std::string(static_cast<std::size_t>(50 - filled), ' ') + "]";
    if (status_stream_ != nullptr) {
        write_status(*status_stream_, bar, false);
    } else if (wide_status_stream_ != nullptr) {
        write_status(*wide_status_stream_, bar, false);
    }
}

void logger::set_product(const std::optional<express::base>& product) {
    // Announced before the swap: the line's GlobalId is still the previous product's.
    if (verbosity() <= debug && product) {
        message(debug, "SYS", 3, "Begin processing", *product);
    }
    if (!product && print_performance_stats_on_reset) {
        if (exists(product_)) {
            message(debug, "SYS", 3, "Finished processing", product_);
        }
        print_performance_stats();
        performance_totals_.clear();
    }
    product_ = product ? *product : express::base();
}

void logger::print_performance_stats() {
    std::vector<std::pair<double, std::string>> timers;
    std::size_t width = 0;
    for (const auto& [name, total] : performance_totals_) {
        timers.emplace_back(total, name);
        width = std::max(width, name.size());
    }
    // Largest total first; equal totals by name in descending byte order.
    std::sort(timers.begin(), timers.end(), std::greater<>());
    for (const auto& [total, name] : timers) {
        char digits[400];
        const auto end = std::to_chars(digits, digits + sizeof digits, total, std::chars_format::fixed, 6).ptr;
        message(performance, "SYS", 4, name + std::string(width - name.size(), ' ') + ": " + std::string(digits, end),
                express::base());
    }
}

std::string logger::get_log() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return buffer_.str();
}

std::size_t logger::count(const std::string& code) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(messages_.begin(), messages_.end(), [&code](const log_message& m) { return code == m.code; }));
}

void logger::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    buffer_.str(std::string());
    buffer_.clear();
    messages_.clear();
}

void logger::append(logger& other) {
    if (&other == this) {
        return;
    }
    const impl::held_cancellation held;
    std::scoped_lock lock(mutex_, other.mutex_);
    if (other.max_severity() > max_severity()) {
        max_severity_.store(other.max_severity(), std::memory_order_relaxed);
    }
    for (const auto& [name, total] : other.performance_totals_) {
        performance_totals_[name] += total;
    }
    other.performance_totals_.clear();
    if (format_ == in_memory) {
        messages_.insert(messages_.end(), std::make_move_iterator(other.messages_.begin()),
                         std::make_move_iterator(other.messages_.end()));
    } else {
        const std::string text = other.buffer_.str();
        if (!text.empty()) {
            if (log_stream_ == &buffer_) {
                buffer_whole(buffer_, text);
            } else if (log_stream_ != nullptr) {
                *log_stream_ << text;
            } else if (wide_log_stream_ != nullptr) {
                *wide_log_stream_ << widen<wchar_t>(text);
            } else {
                buffer_whole(buffer_, text);
            }
        }
    }
    other.buffer_.str(std::string());
    other.buffer_.clear();
    other.messages_.clear();
}

} // namespace kestrum
