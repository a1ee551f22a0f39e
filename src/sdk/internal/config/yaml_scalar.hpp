#pragma once
// How a YAML reader takes an untagged plain scalar (the core schema): the
// one rule shared by the configuration reader and the YAML writer, so that
// every text the writer leaves plain reads back as the same text.

#include <cstdint>
#include <string>
#include <string_view>

namespace orbo::sdk::internal::config::yaml {

enum class PlainKind { Null, Bool, Int, Float, String };

struct PlainScalar {
    PlainKind kind = PlainKind::String;
    bool boolean = false;
    std::int64_t integer = 0;
    double floating = 0;
};

// Null: "", "~", "null", "Null", "NULL". Bool: true/True/TRUE/false/False/FALSE.
// Int: decimal with optional sign, 0o octal, 0x hexadecimal (one that does not
// fit 64 bits becomes Float). Float: decimal with fraction and/or exponent,
// ".inf" family with optional sign, ".nan" family. Anything else: String.
PlainScalar resolve_plain(std::string_view text);

// The decimal text of a number as the configuration shows it where a text
// is expected: the shortest digits that read back as the same value, never
// in exponent form ("1" for 1.0, "0.0001" for 1e-4), "inf", "-inf", "NaN".
std::string number_text(double value);

}  // namespace orbo::sdk::internal::config::yaml
