/*
 * Classifies an untagged plain YAML scalar by the core schema and formats numbers as fixed-point
 * text. resolve_plain tries the cases in a fixed order: null words, booleans, 0o and 0x integers,
 * signed decimal integers, signed infinities, NaN, then the float grammar, and falls back to
 * String. An integer form too large for 64 bits comes back from integer_or_float as a Float.
 */
#include "sdk/internal/config/yaml_scalar.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace orbo::sdk::internal::config::yaml {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An empty text is never accepted, so a bare "0x" or "+" falls through the integer cases and ends
// as a String.
bool all_of(std::string_view text, bool (*accept)(char)) {
    if (text.empty()) return false;
    for (char c : text) {
        if (!accept(c)) return false;
    }
    return true;
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_decimal(char c) { return is_digit(c); }

bool one_of(std::string_view text, std::initializer_list<std::string_view> words) {
    for (auto word : words) {
        if (text == word) return true;
    }
    return false;
}

// [-+]? ( "." [0-9]+ | [0-9]+ ( "." [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool is_float_syntax(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t int_digits = 0;
    while (i < n && is_digit(text[i])) ++i, ++int_digits;
    std::size_t frac_digits = 0;
    if (i < n && text[i] == '.') {
        ++i;
        while (i < n && is_digit(text[i])) ++i, ++frac_digits;
    }
    // A lone "." or a lone sign is rejected here, while "1." and ".5" both pass.
    if (int_digits == 0 && frac_digits == 0) return false;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < n && is_digit(text[i])) ++i, ++exp_digits;
        // An exponent marker needs digits, so "1e" and "1e+" fail.
        if (exp_digits == 0) return false;
    }
    return i == n;
}

double parse_double(std::string_view text) {
    // std::from_chars takes no leading '+', so it is dropped; a '-' stays and is parsed.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// Digits in `base`, as an integer when they fit, otherwise as a float.
PlainScalar integer_or_float(std::string_view digits, int base, bool negative) {
    PlainScalar out;
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
    // A negative value may reach 2^63, which the unsigned negation below turns into INT64_MIN:
    // "-9223372036854775808" is an Int, while "9223372036854775808" is a Float.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    if (ec == std::errc() && end == digits.data() + digits.size() && magnitude <= limit) {
        out.kind = PlainKind::Int;
        out.integer = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
        return out;
    }
    double value = 0;
    if (base == 10) {
        std::from_chars(digits.data(), digits.data() + digits.size(), value);
    } else {
        for (char c : digits) {
            // Base 8 or 16 past 64 bits: the digits are folded into a double one at a time. OR
            // with 0x20 lowercases a hex letter, so 'F' and 'f' both give 15.
            const int digit = is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
            value = value * base + digit;
        }
    }
    out.kind = PlainKind::Float;
    out.floating = negative ? -value : value;
    return out;
}

}  // namespace

PlainScalar resolve_plain(std::string_view text) {
    PlainScalar out;
    // The empty text is settled here as Null, which is what lets every later check call
    // text.front().
    if (one_of(text, {"", "~", "null", "Null", "NULL"})) {
        out.kind = PlainKind::Null;
        return out;
    }
    if (one_of(text, {"true", "True", "TRUE"}) || one_of(text, {"false", "False", "FALSE"})) {
        out.kind = PlainKind::Bool;
        out.boolean = text.front() == 't' || text.front() == 'T';
        return out;
    }
    if (text.starts_with("0o") && all_of(text.substr(2), is_octal)) return integer_or_float(text.substr(2), 8, false);
    if (text.starts_with("0x") && all_of(text.substr(2), is_hex)) return integer_or_float(text.substr(2), 16, false);
    {
        // A sign applies only to decimal digits, so "-0x1F" is not a hex integer; it fails the
        // later grammars too and stays a String.
        const bool signed_ = text.front() == '+' || text.front() == '-';
        const std::string_view digits = signed_ ? text.substr(1) : text;
        if (all_of(digits, is_decimal)) return integer_or_float(digits, 10, text.front() == '-');
    }
    std::string_view unsigned_text = text;
    const bool negative = text.front() == '-';
    if (text.front() == '+' || negative) unsigned_text.remove_prefix(1);
    if (one_of(unsigned_text, {".inf", ".Inf", ".INF"})) {
        out.kind = PlainKind::Float;
        out.floating = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        return out;
    }
    // Unlike infinity, NaN is matched on the whole text, so "-.nan" and "+.nan" are not Floats.
    if (one_of(text, {".nan", ".NaN", ".NAN"})) {
        out.kind = PlainKind::Float;
        out.floating = std::numeric_limits<double>::quiet_NaN();
        return out;
    }
    if (is_float_syntax(text)) {
        out.kind = PlainKind::Float;
        out.floating = parse_double(text);
        return out;
    }
    return out;
}

std::string number_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Fixed notation with the shortest digits that round-trip; 1e308 needs 309.
    std::array<char, 400> buffer{};
    // Fixed format with no precision writes the shortest digits that round-trip. The smallest
    // subnormal needs 326 characters ("0.", then 323 zeros, then "5"), and one more with a sign,
    // which still fits the buffer.
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
    return std::string(buffer.data(), result.ptr);
}

}  // namespace orbo::sdk::internal::config::yaml
