#include "sdk/env_masking.hpp"

#include <array>
#include <string_view>

#include "util/unicode_case.hpp"

namespace orbo::sdk::env_masking {
namespace {

constexpr std::array<std::string_view, 12> k_patterns = {
    "ACCESS_KEY", "API_KEY",  "AUTH",        "CREDENTIAL", "DATABASE_URL", "INGESTION_KEY",
    "PASSPHRASE", "PASSWORD", "PRIVATE_KEY", "SECRET",     "SESSION_ID",   "TOKEN",
};

bool is_secret_looking(std::string_view key) {
    // Full case mapping rather than ASCII: a key spelled with "ß" or a
    // ligature must not slip past a pattern that its upper case contains.
    const std::string upper = util::text::to_upper(key);
    for (const std::string_view pattern : k_patterns) {
        if (upper.find(pattern) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

EnvironMap mask_environment_variables(const EnvironMap& environ) {
    EnvironMap masked;
    masked.reserve(environ.size());
    for (const auto& [key, value] : environ) {
        // A fixed mask, not one shaped like the value: the control plane learns
        // only that a value was set, never its length or its first and last
        // characters.
        const bool mask = !value.empty() && is_secret_looking(key);
        masked.emplace(key, mask ? std::string(k_mask) : value);
    }
    return masked;
}

}  // namespace orbo::sdk::env_masking
