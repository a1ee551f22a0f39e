#include "controlplane/library_log.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "controlplane/auth_interceptor.hpp"
#include "util/per_process.hpp"
#include "util/text.hpp"

namespace orbo::controlplane {
namespace {

using util::text::hex_digit;

constexpr std::string_view k_redacted = "<redacted>";

std::string hex_of(std::string_view bytes, std::string_view digits, std::string_view between) {
    std::string out;
    out.reserve(bytes.size() * (2 + between.size()));
    for (const char c : bytes) {
        if (!out.empty()) out += between;
        const auto byte = static_cast<unsigned char>(c);
        out += digits[byte >> 4];
        out += digits[byte & 0xf];
    }
    return out;
}

// How a value can appear in a record: as itself, and as the library's hex of
// its bytes (lower case; upper case too, which other renderings use).
std::vector<std::string> forms_of(std::string_view value) {
    constexpr std::string_view k_lower = "0123456789abcdef";
    constexpr std::string_view k_upper = "0123456789ABCDEF";
    return {std::string(value), hex_of(value, k_lower, " "), hex_of(value, k_upper, " "), hex_of(value, k_lower, ""),
            hex_of(value, k_upper, "")};
}

void replace_all(std::string& text, std::string_view form) {
    for (std::size_t at = text.find(form); at != std::string::npos; at = text.find(form, at + k_redacted.size())) {
        text.replace(at, form.size(), k_redacted);
    }
}

// A byte in the library's hex: two digits, then a blank or the end.
bool hex_byte_at(std::string_view text, std::size_t at) {
    return at + 1 < text.size() && hex_digit(text[at]) >= 0 && hex_digit(text[at + 1]) >= 0 &&
           (at + 2 == text.size() || text[at + 2] == ' ');
}

bool is_word_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether `shown` is how the library quotes `bytes`: each byte as itself, or
// as '.' where it is not printable (which depends on the locale).
bool quotes(std::string_view shown, std::string_view bytes) {
    return std::ranges::equal(shown, bytes, [](char s, char b) { return s == b || s == '.'; });
}

// `text` with every dump of bytes replaced by its size. The library renders
// bytes as hex, one blank between bytes, then a blank and the same bytes
// quoted: "47 45 54 'GET'". A run of hex bytes is read once; its dump is the
// run's end whose bytes the quote that follows repeats (the whole run, where
// nothing that looks like hex stands before the dump).
std::string without_dumps(std::string_view text) {
    std::string out;
    std::size_t copied = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (!hex_byte_at(text, i) || (i > 0 && is_word_char(text[i - 1]))) {
            ++i;
            continue;
        }
        std::string bytes;
        std::size_t end = i;
        for (;;) {
            bytes += static_cast<char>(hex_digit(text[end]) * 16 + hex_digit(text[end + 1]));
            end += 2;
            if (!hex_byte_at(text, end + 1)) break;
            ++end;
        }
        std::size_t dumped = 0;
        if (text.substr(end).starts_with(" '")) {
            const std::string_view rest = text.substr(end + 2);
            for (std::size_t n = bytes.size(); n > 0 && dumped == 0; --n) {
                if (n < rest.size() && rest[n] == '\'' &&
                    quotes(rest.substr(0, n), std::string_view(bytes).substr(bytes.size() - n))) {
                    dumped = n;
                }
            }
        }
        if (dumped == 0) {
            i = end;
            continue;
        }
        const std::size_t start = i + 3 * (bytes.size() - dumped);
        out.append(text.substr(copied, start - copied));
        out += fmt::format("<{} {}>", dumped, dumped == 1 ? "byte" : "bytes");
        i = copied = end + 3 + dumped;
    }
    out.append(text.substr(copied));
    return out;
}

}  // namespace

void SecretValues::add(std::string_view value) {
    if (value.empty()) return;
    const std::lock_guard lock(m_lock);
    const auto known = std::ranges::find(m_values, value,
                                         [](const Value& held) -> const std::string& { return held.forms.front(); });
    if (known != m_values.end()) {
        // The newest last: a value in use stays while older ones go.
        std::rotate(known, known + 1, m_values.end());
        return;
    }
    if (m_values.size() == k_capacity) m_values.erase(m_values.begin());
    m_values.push_back({forms_of(value)});
}

std::string SecretValues::masked(std::string text) const {
    const std::lock_guard lock(m_lock);
    for (const Value& value : m_values) {
        for (const std::string& form : value.forms) replace_all(text, form);
    }
    return text;
}

SecretValues& library_secrets() { return util::per_process<SecretValues>(); }

std::string library_record(std::string_view message, const SecretValues& secrets) {
    // The tracers of the connections' bytes (tcp, secure_endpoint) name the
    // direction first. Other records dump header values the same way: those
    // stay, with their credentials left out below.
    const bool carries_bytes = message.starts_with("READ ") || message.starts_with("WRITE ");
    std::string text = carries_bytes ? without_dumps(message) : std::string(message);
    return redact_credentials(secrets.masked(std::move(text)));
}

}  // namespace orbo::controlplane
