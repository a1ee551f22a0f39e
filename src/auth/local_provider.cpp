/*
 * Reads the cached token and judges its expiry against a seconds clock.
 */
#include "auth/local_provider.hpp"

#include <chrono>

namespace orbo::auth {

std::optional<std::uint64_t> system_clock_seconds() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // A clock before the Unix epoch yields nullopt, which provide_credentials treats as no clock,
    // keeping the token.
    if (since_epoch.count() < 0) return std::nullopt;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

std::expected<Credentials, AuthError> LocalCredentialsProvider::provide_credentials(const util::CancelToken&) const {
    auto cached = m_cache.get();
    if (!cached) return std::unexpected(cached.error());
    if (!*cached) return std::unexpected(AuthError::credentials_not_loaded("Local credentials cache is not populated"));
    Credentials credentials = std::move(**cached);
    if (!credentials.expires_in_secs) return credentials;
    const auto now = m_clock();
    // Without a usable clock the expiry cannot be judged, so the token is returned as it is.
    if (!now) return credentials;
    // Unsigned arithmetic wraps as the stored expiry intends (see the browser login).
    const std::uint64_t limit = credentials.retrieved_at_timestamp + *credentials.expires_in_secs;
    // The limit second itself still counts: retrieved at 1000 with expires_in 60, a clock of 1060
    // returns the token and 1061 does not.
    if (*now <= limit) return credentials;
    return std::unexpected(
        AuthError::credentials_not_loaded("Credentials found in local credentials cache, but is likely expired"));
}

}  // namespace orbo::auth
