#pragma once
// The loopback HTTP server that the dashboard's login page calls back with
// the token: GET http://127.0.0.1:<port>/?token=...&exp=...

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/loopback_http_server.hpp"
#include "util/cancel.hpp"
#include "util/case_error.hpp"
#include "util/error.hpp"

namespace orbo::auth {

// How long a login waits for the callback.
inline constexpr std::chrono::milliseconds k_callback_wait_limit{30'000};

struct TokenData {
    std::string token;  // printable ASCII, the space included: what a call can carry
    std::uint64_t exp = 0;  // expiry, whole seconds since the Unix epoch

    bool operator==(const TokenData&) const = default;
};

enum class BrowserCallbackServerErrorKind {
    CallbackServerTimeout,  // "timeout waiting for token: deadline has elapsed"
    CallbackServer,         // "error in callback server: {io error}"
    NoTokenProvided,        // "no token provided in request"
    Cancelled,              // "Operation cancelled"
};

// Why a wait for the callback ran out.
struct DeadlineElapsed {
    [[nodiscard]] std::string display() const { return "deadline has elapsed"; }
    [[nodiscard]] std::string debug() const { return "Elapsed(())"; }
    bool operator==(const DeadlineElapsed&) const = default;
};

// The timeout and the input/output error keep their reason under the general
// error.
class BrowserCallbackServerError
    : public util::CaseError<BrowserCallbackServerError, BrowserCallbackServerErrorKind, DeadlineElapsed, std::string> {
public:
    static constexpr std::array k_cases{
        Case{Kind::CallbackServerTimeout, "CallbackServerTimeout", "timeout waiting for token: {}",
             util::CauseOf::Payload},
        Case{Kind::CallbackServer, "CallbackServer", "error in callback server: {}", util::CauseOf::Payload},
        Case{Kind::NoTokenProvided, "NoTokenProvided", "no token provided in request"},
        Case{Kind::Cancelled, "Cancelled", util::k_cancelled_message},
    };

    static BrowserCallbackServerError timeout() { return {Kind::CallbackServerTimeout, DeadlineElapsed{}}; }
    static BrowserCallbackServerError io(std::string text) { return {Kind::CallbackServer, std::move(text)}; }
    static BrowserCallbackServerError no_token() { return BrowserCallbackServerError(Kind::NoTokenProvided); }
    static BrowserCallbackServerError cancelled() { return BrowserCallbackServerError(Kind::Cancelled); }

private:
    BrowserCallbackServerError(Kind kind, Payload payload = {}) : CaseError(kind, std::move(payload)) {}
};
static_assert(util::cases_follow_kinds(BrowserCallbackServerError::k_cases));

// When the callback that delivers a token is answered: at once, with 200; or
// only once the login gives its verdict (`answer`): 200 when it went well,
// 500 when not (the token could not be stored), so that the page never tells
// of a login that left nothing behind.
enum class TokenCallbackAnswer { OnDelivery, OnVerdict };
enum class CallbackVerdict { Success, Failure };

// The origins whose pages may deliver the callback, as a browser names them
// in "Origin" (scheme, host and port), compared as sent: the dashboards that
// serve the login page.
using CallbackOrigins = std::vector<std::string>;

class BrowserLoginCallbackServer {
public:
    // Binds 127.0.0.1 on a port the system picks and starts serving; the
    // socket is listening when this returns. A request from a page of another
    // origin than `admitted_origins` is refused. `observer` hears what the
    // serving thread does.
    static std::expected<std::unique_ptr<BrowserLoginCallbackServer>, BrowserCallbackServerError> start(
        CallbackOrigins admitted_origins, std::chrono::milliseconds wait_limit = k_callback_wait_limit,
        LoopbackHttpServer::Observer observer = {}, TokenCallbackAnswer answer = TokenCallbackAnswer::OnDelivery);

    BrowserLoginCallbackServer(const BrowserLoginCallbackServer&) = delete;
    BrowserLoginCallbackServer& operator=(const BrowserLoginCallbackServer&) = delete;
    ~BrowserLoginCallbackServer();

    [[nodiscard]] std::uint16_t port() const;

    // Waits for the first callback, at most the wait limit, polling `cancel`.
    // The server stops in every outcome (but a token whose callback waits for
    // the verdict: then at `answer`): the port closes at once, and
    // connections accepted before are answered for about a second more (a
    // valid callback 500, an invalid one 400), then end. A valid callback
    // yields its token; an invalid one (no token, a token with a byte that is
    // not printable ASCII, no valid expiry) NoTokenProvided, even if a valid
    // one follows.
    std::expected<TokenData, BrowserCallbackServerError> receive(const util::CancelToken& cancel = {});

    // The login's verdict on the token received, for a server that answers
    // its callback OnVerdict; then the server stops. A server that goes
    // without a verdict answers as for Failure. Later calls do nothing.
    void answer(CallbackVerdict verdict);

private:
    struct State;
    explicit BrowserLoginCallbackServer(std::unique_ptr<State> state);
    void stop();

    std::unique_ptr<State> m_state;
};

// The callback's query, decoded as a form (a plus sign is a space, percent
// escapes are decoded, invalid UTF-8 is replaced); when a key repeats, its
// last value counts.
std::map<std::string, std::string> parse_callback_query(std::string_view query);

// "exp": an optional plus sign and one or more ASCII digits, at most 2^64-1.
std::optional<std::uint64_t> parse_expiry(std::string_view text);

}  // namespace orbo::auth
