// Ignore-file lines against one path: the input is the ignore file, a NUL,
// then the path. Matching must stay fast for any pattern and name.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/internal/packages/ignore_rules.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orbo::sdk::internal::packages;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto split = input.find('\0');
    const std::string_view rules_text = input.substr(0, split);
    const std::string_view path = split == std::string_view::npos ? std::string_view("a/b") : input.substr(split + 1);
    std::vector<std::string> problems;
    const IgnoreRules rules = IgnoreRules::parse(rules_text, problems);
    (void)rules.match(path, false);
    (void)rules.match(path, true);
    (void)wildmatch(rules_text.substr(0, rules_text.find('\n')), path);
    return 0;
}
