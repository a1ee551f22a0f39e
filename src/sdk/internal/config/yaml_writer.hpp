#pragma once
// A YAML writer for block mappings of texts, whose output is fixed byte for
// byte: no document markers, two spaces of indentation per level, one line
// feed after every line, and each text in the plainest style that a YAML
// reader takes back as the same text.

#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace orbo::sdk::internal::config {

class YamlWriter {
public:
    // "key:" on its own line; the entries that follow, up to the matching
    // end_mapping, are indented by two more spaces.
    void begin_mapping(std::string_view key);
    void end_mapping();
    // "key: value" (a literal block scalar continues on the next lines).
    void text(std::string_view key, std::string_view value);
    // "key: null".
    void null(std::string_view key);
    // The text when present, else null.
    void optional_text(std::string_view key, const std::optional<std::string>& value);

    // Everything written; an error when a key or value was not valid UTF-8.
    [[nodiscard]] util::Result<std::string> finish() const;

private:
    void key(std::string_view key);

    std::string m_out;
    int m_indent = 0;
    bool m_invalid_utf8 = false;
};

// How a text is written as the value of a key at `indent` spaces, from the
// character after "key:" to the end of its last line, line feed excluded:
// " plain", " 'single'", " \"double\"" or " |-" with the block's lines.
// Rules, in order:
//  1. a text with a line feed is a literal block scalar, unless a block
//     cannot hold it exactly (a line ends in a blank, a control character,
//     nothing but line feeds): then double-quoted with escapes;
//  2. a text a reader would take for null, a boolean or a number (also 0b..
//     and numbers with leading zeros such as 007) is single-quoted;
//  3. a text with characters single quotes cannot carry is double-quoted;
//     one that YAML cannot hold as a plain scalar is single-quoted; any
//     other is plain. Printable non-ASCII characters stay as they are.
// `text` must be valid UTF-8.
std::string render_yaml_value(std::string_view text, int indent);

}  // namespace orbo::sdk::internal::config
