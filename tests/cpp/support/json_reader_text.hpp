#pragma once
// What the JSON reader itself says of a text it cannot read, as the linked
// release words it: the token cache's errors pass its message on, so tests
// compare with this instead of holding one release's wording.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace orbo::testing {

// The reader's message for `text`, without its "[json.exception…] " tag and
// without its quote of `quoted`, the bytes it last read ("; last read: '…'"),
// which the cache leaves out. "<accepted>" when the reader accepts the text.
inline std::string json_reader_text(std::string_view text, std::string_view quoted = {}) {
    std::string message;
    try {
        [[maybe_unused]] const auto value = nlohmann::json::parse(text);
        return "<accepted>";
    } catch (const nlohmann::json::parse_error& error) {
        const std::string_view what = error.what();
        const auto tag_end = what.find("] ");
        message = what.substr(tag_end == std::string_view::npos ? 0 : tag_end + 2);
    }
    const std::string quote = "; last read: '" + std::string(quoted) + "'";
    if (const auto at = message.find(quote); at != std::string::npos) message.erase(at, quote.size());
    return message;
}

}  // namespace orbo::testing
