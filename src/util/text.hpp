#pragma once
// UTF-8 helpers and the debug quoting of texts.

#include <string>
#include <string_view>

namespace orbo::util::text {

// Whether `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// `bytes` with each invalid sequence replaced by U+FFFD (maximal subparts,
// as the Unicode standard recommends).
std::string lossy_utf8(std::string_view bytes);

// The debug form of a text: double quotes around it, with \" \\ \n \r \t \0
// escaped, every other character that is not printable (see is_printable:
// control and format characters, line and paragraph separators, private-use
// and unassigned code points) as \u{..}, and bytes that are not valid UTF-8
// as \xNN. Printable characters (non-ASCII included) stay as they are.
std::string debug_quote(std::string_view bytes);

// Appends `text` with its line breaks and other control characters (C0 and
// DEL) written as escapes: "\n", "\r", "\t", else "\x" and two hex digits.
// What a log record shows, so that each stays on its one line.
void append_one_line(std::string& out, std::string_view text);

// What an error quotes of a text read from a file: the text itself when it
// has at most `max_bytes` bytes, else its first `max_bytes` bytes (cut at a
// character's start) followed by "...". A message stays short whatever the
// file holds.
inline constexpr std::size_t k_quote_limit = 256;
std::string excerpt(std::string_view text, std::size_t max_bytes = k_quote_limit);

// Decodes one UTF-8 character at the front of `bytes`: its code point and
// length, or length 0 when the front is not a valid sequence.
struct Decoded {
    char32_t code_point;
    std::size_t length;
};
Decoded decode_one(std::string_view bytes);

void append_utf8(std::string& out, char32_t code_point);

// The value of one hexadecimal digit (either case), or -1 for any other byte.
// Inline: the redaction of the log reads every byte that a traced connection
// carries as two of them.
constexpr int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding (RFC 3986 2.1): each "%" and two hexadecimal digits
// becomes its byte; a "%" not followed by two is kept as it stands.
std::string percent_decoded(std::string_view text);

// ASCII lower-casing; other bytes are kept.
std::string ascii_lower(std::string_view text);

// Whether every byte of `text` is printable ASCII, the space to "~": what a
// bearer token may hold, since an HTTP/2 header value carries no control
// byte, and tabs and bytes above 0x7E do not pass the transport's check.
bool is_printable_ascii(std::string_view text);

}  // namespace orbo::util::text
