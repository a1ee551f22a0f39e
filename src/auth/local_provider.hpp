#pragma once
// The token cache reader: a cached token that has not expired.

#include "auth/cache.hpp"
#include "auth/provider.hpp"

namespace orbo::auth {

class LocalCredentialsProvider final : public ProvideCredentials {
public:
    explicit LocalCredentialsProvider(FileCache cache, Clock clock = system_clock_seconds)
        : m_cache(std::move(cache)), m_clock(std::move(clock)) {}

    // A cache read error is passed on (a Provider error). No file:
    // CredentialsNotLoaded "Local credentials cache is not populated". A token
    // counts as valid through the second retrieved_at_timestamp +
    // expires_in_secs (modulo 2^64), always without an expiry, and always when
    // the clock lies before 1970; otherwise CredentialsNotLoaded
    // "Credentials found in local credentials cache, but is likely expired".
    [[nodiscard]] std::expected<Credentials, AuthError> provide_credentials(
        const util::CancelToken& cancel) const override;

private:
    FileCache m_cache;
    Clock m_clock;
};

}  // namespace orbo::auth
