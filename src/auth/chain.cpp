/*
 * Asks each provider of the chain in turn with the same cancel token and returns the first result
 * that is either credentials or a Provider error.
 */
#include "auth/chain.hpp"

#include "util/log.hpp"

namespace orbo::auth {

std::expected<Credentials, AuthError> CredentialsProviderChain::provide_credentials(
    const util::CancelToken& cancel) const {
    for (const auto& provider : m_providers) {
        auto credentials = provider->provide_credentials(cancel);
        if (credentials) return credentials;
        // Only CredentialsNotLoaded falls through, after logging its reason, to the next provider.
        if (credentials.error().kind() == AuthError::Kind::Provider) return credentials;
        ORBO_DEBUG("orbo_auth::chain", "Provider could not find credentials: {}", credentials.error().reason());
    }
    return std::unexpected(AuthError::credentials_not_loaded("exhausted all providers in chain"));
}

}  // namespace orbo::auth
