#pragma once
// The token cache file ~/.orbo/auth_token.json: one compact JSON object
//   {"access_token":"...","expires_in_secs":123|null,"retrieved_at_timestamp":456}

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "auth/credentials.hpp"
#include "auth/error.hpp"
#include "util/error.hpp"

namespace orbo::auth {

class FileCache {
public:
    explicit FileCache(std::filesystem::path path) : m_path(std::move(path)) {}

    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

    // Nothing when the path names no regular file (symbolic links followed).
    // A file that cannot be read or parsed, or that holds more than 1 MiB, is
    // a Provider error; it quotes at most a few hundred bytes of the file.
    [[nodiscard]] std::expected<std::optional<Credentials>, AuthError> get() const;

    // Replaces the file as a whole: written to a temporary file with mode 0600
    // and renamed over the old one, in a parent created with mode 0700.
    [[nodiscard]] std::expected<void, AuthError> put(const Credentials& credentials) const;

private:
    std::filesystem::path m_path;
};

// ~/.orbo/auth_token.json under the home directory (HOME, else the user database).
util::Result<std::filesystem::path> default_cache_path();

// The reader of the file's text. Accepts white space around tokens, members
// in any order, unknown members, a missing or null "expires_in_secs", and the
// array form [token, expiry or null, timestamp]. Rejects repeated members,
// missing required ones, signs, fractions, exponents, values above 2^64-1,
// and anything after the value. The error is the reader's text.
std::expected<Credentials, std::string> parse_credentials(std::string_view text);

// The file's exact bytes.
std::expected<std::string, std::string> serialize_credentials(const Credentials& credentials);

}  // namespace orbo::auth
