#pragma once
// A provider that asks other providers in order.

#include <vector>

#include "auth/provider.hpp"

namespace orbo::auth {

class CredentialsProviderChain final : public ProvideCredentials {
public:
    explicit CredentialsProviderChain(std::vector<OwnedCredentialsProvider> providers)
        : m_providers(std::move(providers)) {}

    // The first provider that yields credentials wins. CredentialsNotLoaded
    // moves on to the next one (logged at Debug under "orbo_auth::chain"); a
    // Provider error ends the chain with that error. After the last provider:
    // CredentialsNotLoaded "exhausted all providers in chain".
    [[nodiscard]] std::expected<Credentials, AuthError> provide_credentials(
        const util::CancelToken& cancel) const override;

private:
    std::vector<OwnedCredentialsProvider> m_providers;
};

}  // namespace orbo::auth
