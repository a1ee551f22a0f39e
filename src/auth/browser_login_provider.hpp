#pragma once
// The browser login: prints the dashboard's login address with the callback
// port, waits for the page to call back with the token, stores it.

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "auth/browser_login_callback_server.hpp"
#include "auth/cache.hpp"
#include "auth/provider.hpp"
#include "util/console.hpp"

namespace orbo::auth {

enum class BrowserLoginErrorKind {
    CallbackServer,  // "error in callback server: {callback server error}"
    Console,         // "failed to write to console: {io error}"
    Time,            // "error calculating system time: second time provided was later than self"
};

// The clock's failure: a time before the start of the epoch.
struct SystemTimeError {
    [[nodiscard]] std::string display() const { return "second time provided was later than self"; }
    [[nodiscard]] std::string debug() const { return "SystemTimeError"; }
    bool operator==(const SystemTimeError&) const = default;
};

// Every case keeps what failed, with its own causes, under the general error.
class BrowserLoginError : public util::CaseError<BrowserLoginError, BrowserLoginErrorKind, BrowserCallbackServerError,
                                                 std::string, SystemTimeError> {
public:
    static constexpr std::array k_cases{
        Case{Kind::CallbackServer, "CallbackServer", "error in callback server: {}", util::CauseOf::Payload},
        Case{Kind::Console, "Console", "failed to write to console: {}", util::CauseOf::Payload},
        Case{Kind::Time, "Time", "error calculating system time: {}", util::CauseOf::Payload},
    };

    static BrowserLoginError callback_server(BrowserCallbackServerError error);
    static BrowserLoginError console(const util::Error& error) { return {Kind::Console, error.message()}; }
    static BrowserLoginError time() { return {Kind::Time, SystemTimeError{}}; }

private:
    BrowserLoginError(Kind kind, Payload payload) : CaseError(kind, std::move(payload)) {}
};
static_assert(util::cases_follow_kinds(BrowserLoginError::k_cases));

// Where a browser login happens: the dashboard whose login page the user
// opens, and the origins whose pages may call back with the token.
struct LoginDashboard {
    std::string url;
    CallbackOrigins callback_origins;
};

struct BrowserLoginOptions {
    std::chrono::milliseconds wait_limit = k_callback_wait_limit;
    // Where the instruction line goes; standard output when not set.
    std::optional<util::Console> console;
    Clock clock = system_clock_seconds;
};

class BrowserLoginProvider final : public ProvideCredentials {
public:
    BrowserLoginProvider(FileCache cache, LoginDashboard dashboard, BrowserLoginOptions options = {})
        : m_cache(std::move(cache)), m_dashboard(std::move(dashboard)), m_options(std::move(options)) {}

    // One login. The credentials expire at the callback's "exp":
    // expires_in_secs = (exp - now) modulo 2^64, retrieved_at_timestamp = now.
    [[nodiscard]] std::expected<Credentials, BrowserLoginError> get_creds(const util::CancelToken& cancel) const;

    // A login whose token is then stored in the cache; a store failure fails
    // the login. The browser's callback is answered once the token is stored:
    // 200, or 500 when it could not be.
    [[nodiscard]] std::expected<Credentials, AuthError> provide_credentials(
        const util::CancelToken& cancel) const override;

private:
    // A login's credentials, with the server whose callback awaits the verdict.
    struct Received {
        std::unique_ptr<BrowserLoginCallbackServer> server;
        Credentials credentials;
    };
    [[nodiscard]] std::expected<Received, BrowserLoginError> receive(const util::CancelToken& cancel) const;

    FileCache m_cache;
    LoginDashboard m_dashboard;
    BrowserLoginOptions m_options;
};

}  // namespace orbo::auth
