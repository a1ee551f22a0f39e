#pragma once
// TOML text parsed with a bound on how deep it nests.

#include <toml++/toml.h>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace orbo::sdk::internal::packages {

// The deepest a document may nest, counting each part of a dotted key or of
// a table header and each array or inline table around a value. The parser
// bounds arrays and inline tables (256 levels) but follows every part of a
// key one level deeper, and a key of 100,000 parts (200 KB of text) exhausts
// the stack.
inline constexpr std::size_t k_max_toml_depth = 1024;

// Parses `text` as a TOML document. Text that nests deeper than
// k_max_toml_depth is refused before the parser sees it, as a parse error:
// "key or table nests deeper than 1024 levels at line L, column C". The
// error is the text of the failure with its place ("... at line L, column C").
std::expected<toml::table, std::string> parse_toml(std::string_view text);

// Where `text` first nests deeper than `max_depth` levels (counted as for
// k_max_toml_depth), as "at line L, column C"; nothing when it never does.
// It may count a level more than the document builds (a number's fraction
// counts as a key part), never fewer; text that is not valid TOML is judged
// too. Linear in the text's length.
std::optional<std::string> too_deep_at(std::string_view text, std::size_t max_depth = k_max_toml_depth);

}  // namespace orbo::sdk::internal::packages
