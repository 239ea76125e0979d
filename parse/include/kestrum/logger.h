#pragma once

#include "kestrum/express.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <iosfwd>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace kestrum {

namespace impl {
class message_capture;
struct logger_access;
} // namespace impl

// One diagnostic kept by a logger in the in-memory format.
struct log_message {
    // Keeps at most 6 characters of `code`; each handle whose instance still exists is stored as
    // its exchange-file text.
    log_message(int severity, const std::string& code, const std::string& time, const std::string& message,
                const express::base& instance, const express::base& product);

    char code[7];
    int severity;
    std::string time;
    std::string message;
    std::string instance;
    std::string product;
};

// The diagnostics sink: filters by severity, keeps performance timers and renders each message as a
// plain line, a JSON line or an in-memory record. Streams given to set_output are borrowed.
//
// Configure a logger (outputs, verbosity, format, product) before several threads write to it;
// message, get_log, count, clear and append may then be called from any thread.
class logger {
public:
    enum severity : int { performance, debug, notice, warning, error };
    enum format : int { plain, json, in_memory };

    logger();
    logger(const logger&) = delete;
    logger& operator=(const logger&) = delete;

    static logger& root();

    // A null `log` keeps the text in the logger's own buffer (see get_log).
    void set_output(std::ostream* status, std::ostream* log);
    // A null `log` drops plain and JSON text. Wide streams get one wide character per character, in
    // every format and in status lines: valid UTF-8 is decoded, and each other byte is taken as the
    // ISO 8859-1 character of its value (the JSON format writes that character as \u00XX).
    void set_output(std::wostream* status, std::wostream* log);

    void verbosity(severity level) { verbosity_.store(level, std::memory_order_relaxed); }
    severity verbosity() const { return verbosity_.load(std::memory_order_relaxed); }
    void output_format(format f) { format_ = f; }
    format output_format() const { return format_; }
    // The highest severity processed so far, never below notice.
    severity max_severity() const { return max_severity_.load(std::memory_order_relaxed); }

    // The code is the category followed by the number, zero-padded to at least three digits.
    void message(severity level, const char (&category)[4], unsigned short number, const std::string& text,
                 const express::base& instance);
    void message(severity level, const char (&category)[4], unsigned short number, const std::exception& e,
                 const express::base& instance);
    void message(severity level, const std::string& text, const express::base& instance);
    void message(severity level, const std::exception& e, const express::base& instance);
    void message(severity level, const std::string& code, const std::string& text, const express::base& instance);

    void status(const std::string& text, bool newline);
    // Draws a 50-cell bar with `filled` cells filled; throws std::invalid_argument outside 0 to 50.
    void progress_bar(int filled);

    // Announces and sets the current product; an empty optional ends the current one.
    void set_product(const std::optional<express::base>& product);
    const express::base& current_product() const { return product_; }
    void current_product(const express::base& product) { product_ = product; }

    void print_performance_stats();

    std::string get_log() const;
    std::size_t count(const std::string& code) const;
    void clear();
    // Moves the other logger's timers and records or buffered text into this one.
    void append(logger& other);

    bool print_performance_stats_on_reset = false;

private:
    friend class impl::message_capture;
    friend struct impl::logger_access;

    // What a message does with an instance whose text cannot be written.
    enum class unwritable_instance { thrown, named };

    // The core of every message: the line or record carries `product`, the current product or, for
    // what a model says while it is read, none.
    void product_message(severity level, const std::string& code, const std::string& text,
                         const express::base& instance, const express::base& product,
                         unwritable_instance unwritable = unwritable_instance::thrown);

    template <class Ch>
    void write_line(const std::basic_string<Ch>& line);

    // While set, messages and status lines are kept there instead of being written.
    impl::message_capture* capture_ = nullptr;

    std::vector<log_message> messages_;
    std::ostream* status_stream_ = nullptr;
    std::ostream* log_stream_ = nullptr;
    std::wostream* wide_status_stream_ = nullptr;
    std::wostream* wide_log_stream_ = nullptr;
    std::stringstream buffer_;
    express::base product_;
    // Atomic so that the filter of a message, which takes no lock, never races with a setter.
    std::atomic<severity> verbosity_{notice};
    format format_ = plain;
    std::atomic<severity> max_severity_{notice};
    std::optional<std::chrono::steady_clock::time_point> performance_epoch_;
    std::map<std::string, double> performance_totals_;
    std::map<std::string, double> performance_starts_;
    mutable std::mutex mutex_;
};

// Writes a status text, a newline when asked, and flushes.
template <class Ch>
void write_status(std::basic_ostream<Ch>& os, const std::string& text, bool newline);

} // namespace kestrum
