#pragma once
// The loopback HTTP server that the dashboard's login page calls back with
// the token: GET http://127.0.0.1:<port>/?token=...&exp=...

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/cancel.hpp"
#include "util/error.hpp"

namespace orbo::auth {

// How long a login waits for the callback.
inline constexpr std::chrono::milliseconds k_callback_wait_limit{30'000};

struct TokenData {
    std::string token;
    std::uint64_t exp = 0;  // expiry, whole seconds since the Unix epoch

    bool operator==(const TokenData&) const = default;
};

class BrowserCallbackServerError {
public:
    enum class Kind {
        CallbackServerTimeout,  // "timeout waiting for token: deadline has elapsed"
        CallbackServer,         // "error in callback server: {io error}"
        NoTokenProvided,        // "no token provided in request"
        Cancelled,              // "Operation cancelled"
    };

    static BrowserCallbackServerError timeout() { return BrowserCallbackServerError(Kind::CallbackServerTimeout, {}); }
    static BrowserCallbackServerError io(std::string text) {
        return BrowserCallbackServerError(Kind::CallbackServer, std::move(text));
    }
    static BrowserCallbackServerError no_token() { return BrowserCallbackServerError(Kind::NoTokenProvided, {}); }
    static BrowserCallbackServerError cancelled() { return BrowserCallbackServerError(Kind::Cancelled, {}); }

    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] std::string display() const;
    [[nodiscard]] std::string debug() const;
    // Message: the display text; causes: the payload's text, when there is one.
    [[nodiscard]] util::Error to_error() const;

private:
    BrowserCallbackServerError(Kind kind, std::string payload) : m_kind(kind), m_payload(std::move(payload)) {}
    Kind m_kind;
    std::string m_payload;
};

class BrowserLoginCallbackServer {
public:
    // Binds 127.0.0.1 on a port the system picks and starts serving; the
    // socket is listening when this returns.
    static std::expected<std::unique_ptr<BrowserLoginCallbackServer>, BrowserCallbackServerError> start(
        std::chrono::milliseconds wait_limit = k_callback_wait_limit);

    BrowserLoginCallbackServer(const BrowserLoginCallbackServer&) = delete;
    BrowserLoginCallbackServer& operator=(const BrowserLoginCallbackServer&) = delete;
    ~BrowserLoginCallbackServer();

    [[nodiscard]] std::uint16_t port() const;

    // Waits for the first callback, at most the wait limit, polling `cancel`.
    // The server stops in every outcome: the port closes at once and
    // connections still open are ended. A valid callback yields its token; an
    // invalid one NoTokenProvided, even if a valid one follows.
    std::expected<TokenData, BrowserCallbackServerError> receive(const util::CancelToken& cancel = {});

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
