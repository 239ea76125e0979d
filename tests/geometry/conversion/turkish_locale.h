#pragma once

#include <locale>

namespace kestrum::geom::test {

// Case mapping as in Turkish (i and I map to the dotted and dotless letters of ISO 8859-9) with
// a decimal comma. Built here rather than taken from the system, so that no test can skip for
// want of an installed locale.
class turkish_ctype : public std::ctype<char> {
protected:
    char do_toupper(char c) const override { return c == 'i' ? '\xDD' : std::ctype<char>::do_toupper(c); }
    const char* do_toupper(char* low, const char* high) const override {
        for (; low != high; ++low) {
            *low = do_toupper(*low);
        }
        return high;
    }
    char do_tolower(char c) const override { return c == 'I' ? '\xFD' : std::ctype<char>::do_tolower(c); }
    const char* do_tolower(char* low, const char* high) const override {
        for (; low != high; ++low) {
            *low = do_tolower(*low);
        }
        return high;
    }
};

class comma_numpunct : public std::numpunct<char> {
protected:
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
};

// Makes the Turkish-like locale the global one for the guard's lifetime.
class turkish_global_locale {
public:
    turkish_global_locale()
        : previous_(std::locale::global(
              std::locale(std::locale(std::locale::classic(), new turkish_ctype), new comma_numpunct))) {}
    ~turkish_global_locale() { std::locale::global(previous_); }
    turkish_global_locale(const turkish_global_locale&) = delete;
    turkish_global_locale& operator=(const turkish_global_locale&) = delete;

private:
    std::locale previous_;
};

} // namespace kestrum::geom::test
