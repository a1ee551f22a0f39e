#pragma once
// One bearer token and its lifetime.

#include <cstdint>
#include <optional>
#include <string>

namespace orbo::auth {

struct Credentials {
    std::string access_token;
    // Seconds of validity counted from `retrieved_at_timestamp`; absent: never expires.
    std::optional<std::uint64_t> expires_in_secs;
    // Whole seconds since the Unix epoch at which the token was obtained.
    std::uint64_t retrieved_at_timestamp = 0;

    bool operator==(const Credentials&) const = default;
};

}  // namespace orbo::auth
