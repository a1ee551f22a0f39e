#include "auth/browser_login_provider.hpp"

#include <fmt/format.h>

namespace orbo::auth {

// Out of line: inlined into its callers, the nested payload's move trips
// GCC 12's maybe-uninitialized analysis (a false positive).
BrowserLoginError BrowserLoginError::callback_server(BrowserCallbackServerError error) {
    return {Kind::CallbackServer, std::move(error)};
}

std::expected<Credentials, BrowserLoginError> BrowserLoginProvider::get_creds(const util::CancelToken& cancel) const {
    auto server = BrowserLoginCallbackServer::start(m_dashboard.callback_origins, m_options.wait_limit);
    if (!server) return std::unexpected(BrowserLoginError::callback_server(std::move(server.error())));

    const std::string address = fmt::format("{}/cli-login?callback_port={}", m_dashboard.url, (*server)->port());
    const util::Console console = m_options.console ? *m_options.console : util::Console::standard_output();
    if (auto written = console.line("To complete your login, open this address in your browser: " + address);
        !written) {
        return std::unexpected(BrowserLoginError::console(written.error()));
    }

    auto token = (*server)->receive(cancel);
    if (!token) return std::unexpected(BrowserLoginError::callback_server(std::move(token.error())));

    const auto now = m_options.clock();
    if (!now) return std::unexpected(BrowserLoginError::time());
    Credentials credentials;
    credentials.access_token = std::move(token->token);
    // Wraps when the expiry already passed, so that the cache reader's
    // retrieved_at_timestamp + expires_in_secs still gives back `exp`.
    credentials.expires_in_secs = token->exp - *now;
    credentials.retrieved_at_timestamp = *now;
    return credentials;
}

std::expected<Credentials, AuthError> BrowserLoginProvider::provide_credentials(const util::CancelToken& cancel) const {
    auto credentials = get_creds(cancel);
    if (!credentials) return std::unexpected(AuthError::provider(credentials.error().to_error()));
    if (auto stored = m_cache.put(*credentials); !stored) return std::unexpected(stored.error());
    return std::move(*credentials);
}

}  // namespace orbo::auth
