#include "auth/browser_login_provider.hpp"

#include <fmt/format.h>

namespace orbo::auth {

// Out of line: inlined into its callers, the nested payload's move trips
// GCC 12's maybe-uninitialized analysis (a false positive).
BrowserLoginError BrowserLoginError::callback_server(BrowserCallbackServerError error) {
    return {Kind::CallbackServer, std::move(error)};
}

std::expected<BrowserLoginProvider::Received, BrowserLoginError> BrowserLoginProvider::receive(
    const util::CancelToken& cancel) const {
    auto server = BrowserLoginCallbackServer::start(m_dashboard.callback_origins, m_options.wait_limit, {},
                                                    TokenCallbackAnswer::OnVerdict);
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
    return Received{std::move(*server), std::move(credentials)};
}

std::expected<Credentials, BrowserLoginError> BrowserLoginProvider::get_creds(const util::CancelToken& cancel) const {
    auto received = receive(cancel);
    if (!received) return std::unexpected(std::move(received.error()));
    received->server->answer(CallbackVerdict::Success);
    return std::move(received->credentials);
}

std::expected<Credentials, AuthError> BrowserLoginProvider::provide_credentials(const util::CancelToken& cancel) const {
    auto received = receive(cancel);
    if (!received) return std::unexpected(AuthError::provider(received.error().to_error()));
    // The page learns that the login succeeded only once the token is on disk.
    auto stored = m_cache.put(received->credentials);
    received->server->answer(stored ? CallbackVerdict::Success : CallbackVerdict::Failure);
    if (!stored) return std::unexpected(stored.error());
    return std::move(received->credentials);
}

}  // namespace orbo::auth
