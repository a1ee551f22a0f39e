/*
 * Builds the two browser-login chains on the token cache file at default_cache_path(), failing
 * with that lookup's error when there is no path; each provider gets its own FileCache on the same
 * path.
 */
#include "auth/factories.hpp"

#include <vector>

#include "auth/chain.hpp"
#include "auth/local_provider.hpp"

namespace orbo::auth {

util::Result<OwnedCredentialsProvider> build_default_interactive_local(LoginDashboard dashboard,
                                                                       BrowserLoginOptions options) {
    auto path = default_cache_path();
    if (!path) return util::fail(path.error());
    std::vector<OwnedCredentialsProvider> providers;
    // The cache reader comes first, so a usable cached token ends the chain before any browser
    // login begins.
    providers.push_back(std::make_unique<LocalCredentialsProvider>(FileCache(*path)));
    providers.push_back(
        std::make_unique<BrowserLoginProvider>(FileCache(*path), std::move(dashboard), std::move(options)));
    return std::make_unique<CredentialsProviderChain>(std::move(providers));
}

util::Result<OwnedCredentialsProvider> build_interactive_login(LoginDashboard dashboard, BrowserLoginOptions options) {
    auto path = default_cache_path();
    if (!path) return util::fail(path.error());
    std::vector<OwnedCredentialsProvider> providers;
    // Without a cache reader, a login runs even when the cache holds a valid token.
    providers.push_back(
        std::make_unique<BrowserLoginProvider>(FileCache(*path), std::move(dashboard), std::move(options)));
    return std::make_unique<CredentialsProviderChain>(std::move(providers));
}

}  // namespace orbo::auth
