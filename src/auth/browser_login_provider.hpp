#pragma once
// The browser login: prints the dashboard's login address with the callback
// port, waits for the page to call back with the token, stores it.

#include <chrono>
#include <optional>
#include <string>

#include "auth/browser_login_callback_server.hpp"
#include "auth/cache.hpp"
#include "auth/provider.hpp"
#include "util/console.hpp"

namespace orbo::auth {

class BrowserLoginError {
public:
    enum class Kind {
        CallbackServer,  // "error in callback server: {callback server error}"
        Console,         // "failed to write to console: {io error}"
        Time,            // "error calculating system time: second time provided was later than self"
    };

    static BrowserLoginError callback_server(BrowserCallbackServerError error) {
        return BrowserLoginError(Kind::CallbackServer, std::move(error), {});
    }
    static BrowserLoginError console(util::Error error) { return BrowserLoginError(Kind::Console, {}, error.message()); }
    static BrowserLoginError time() { return BrowserLoginError(Kind::Time, {}, {}); }

    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] std::string display() const;
    [[nodiscard]] std::string debug() const;
    // Message: the display text; causes: the payload and its own causes.
    [[nodiscard]] util::Error to_error() const;

private:
    BrowserLoginError(Kind kind, std::optional<BrowserCallbackServerError> server, std::string io)
        : m_kind(kind), m_server(std::move(server)), m_io(std::move(io)) {}
    Kind m_kind;
    std::optional<BrowserCallbackServerError> m_server;
    std::string m_io;
};

struct BrowserLoginOptions {
    std::chrono::milliseconds wait_limit = k_callback_wait_limit;
    // Where the instruction line goes; standard output when not set.
    std::optional<util::Console> console;
    Clock clock = system_clock_seconds;
};

class BrowserLoginProvider final : public ProvideCredentials {
public:
    BrowserLoginProvider(FileCache cache, std::string frontend_url, BrowserLoginOptions options = {})
        : m_cache(std::move(cache)), m_frontend_url(std::move(frontend_url)), m_options(std::move(options)) {}

    // One login. The credentials expire at the callback's "exp":
    // expires_in_secs = (exp - now) modulo 2^64, retrieved_at_timestamp = now.
    [[nodiscard]] std::expected<Credentials, BrowserLoginError> get_creds(const util::CancelToken& cancel) const;

    // A login whose token is then stored in the cache; a store failure fails
    // the login.
    [[nodiscard]] std::expected<Credentials, AuthError> provide_credentials(
        const util::CancelToken& cancel) const override;

private:
    FileCache m_cache;
    std::string m_frontend_url;
    BrowserLoginOptions m_options;
};

}  // namespace orbo::auth
