// The configuration loader on any text: it must answer (a table or an
// error) promptly and within bounded memory, whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sdk/internal/config/config_tree.hpp"
#include "util/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The loader's caller refuses text that is not UTF-8 before parsing.
    if (!orbo::util::text::is_valid_utf8(text)) return 0;
    (void)orbo::sdk::internal::config::parse_yaml_mapping(text);
    return 0;
}
