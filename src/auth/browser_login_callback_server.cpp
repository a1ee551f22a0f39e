#include "auth/browser_login_callback_server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "auth/callback_http.hpp"
#include "util/text.hpp"

namespace orbo::auth {
namespace {

constexpr const char* k_text_plain = "text/plain; charset=utf-8";
// How long connections accepted before the wait ended are still answered:
// a valid callback then gets 500, an invalid one 400, another path 404.
constexpr std::chrono::milliseconds k_wind_down{1'000};

// A channel with room for one message, each request holding its own sending
// end. A request finding the slot full waits for its answer until there is
// room. Once the login has taken its message (or given up) the receiving end
// is gone and every later send is refused. The request that delivered a token
// is answered with the status the channel holds for it: 200 at once, or the
// login's verdict once given.
class TokenChannel {
public:
    explicit TokenChannel(TokenCallbackAnswer answer) : m_answer(answer) {}

    enum class Delivery { Delivered, Full, Closed };

    // Never waits: a full slot is reported, and the sender tries again later.
    Delivery send(std::optional<TokenData> message, std::uint64_t sender) {
        std::lock_guard lock(m_mutex);
        if (!m_receiver_open) return Delivery::Closed;
        if (m_slot) return Delivery::Full;
        if (message) {
            m_token_sender = sender;
            if (m_answer == TokenCallbackAnswer::OnDelivery) m_token_status = 200;
        }
        m_slot = std::move(message);
        m_changed.notify_all();
        return Delivery::Delivered;
    }

    // Whether request `sender` delivered the token.
    bool delivered_token(std::uint64_t sender) {
        std::lock_guard lock(m_mutex);
        return m_token_sender != 0 && m_token_sender == sender;
    }

    // The answer to the request that delivered the token; nothing until the
    // verdict is given.
    std::optional<int> token_status() {
        std::lock_guard lock(m_mutex);
        return m_token_status;
    }

    // Gives the verdict, unless one was given.
    void settle(CallbackVerdict verdict) {
        std::lock_guard lock(m_mutex);
        if (!m_token_status) m_token_status = verdict == CallbackVerdict::Success ? 200 : 500;
    }

    enum class Outcome { Message, TimedOut, Cancelled };

    // Takes the first message, then closes the receiving end whatever happened.
    Outcome receive(std::chrono::milliseconds limit, const util::CancelToken& cancel,
                    std::optional<TokenData>& message) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::unique_lock lock(m_mutex);
        Outcome outcome = Outcome::TimedOut;
        while (true) {
            if (m_slot) {
                message = std::move(*m_slot);
                outcome = Outcome::Message;
                break;
            }
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) break;
            // The token's check may call into the host; handlers must not wait on it.
            lock.unlock();
            const bool cancelled = cancel.cancelled();
            lock.lock();
            if (cancelled) {
                outcome = Outcome::Cancelled;
                break;
            }
            if (m_slot) continue;
            m_changed.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now,
                                                                                   util::CancelToken::k_poll_interval));
        }
        close_locked();
        return outcome;
    }

    // The login is over: a token whose callback still waits for a verdict
    // did not serve it.
    void close() {
        std::lock_guard lock(m_mutex);
        if (!m_token_status) m_token_status = 500;
        close_locked();
    }

private:
    void close_locked() {
        m_receiver_open = false;
        m_slot.reset();
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::optional<std::optional<TokenData>> m_slot;
    bool m_receiver_open = true;
    const TokenCallbackAnswer m_answer;
    std::uint64_t m_token_sender = 0;
    std::optional<int> m_token_status;
};

std::string decode_form_component(std::string_view text) {
    // A plus sign is a space; an escaped one ("%2B") stays a plus sign, since
    // the escapes are decoded after.
    std::string spaced(text);
    std::replace(spaced.begin(), spaced.end(), '+', ' ');
    return util::text::lossy_utf8(util::text::percent_decoded(spaced));
}

bool is_admitted_origin(const CallbackOrigins& admitted, std::string_view origin) {
    return std::find(admitted.begin(), admitted.end(), origin) != admitted.end();
}

HttpResponse text_response(int status, std::string body) {
    return HttpResponse{status, {{"Content-Type", k_text_plain}}, std::move(body)};
}

HttpResponse forbidden(std::string_view reason) {
    return text_response(403, fmt::format("CORS request forbidden: {}", reason));
}

// Whether a preflight names any request header at all.
bool asks_for_headers(std::string_view list) {
    for (char c : list) {
        if (c != ',' && c != ' ' && c != '\t') return true;
    }
    return false;
}

// The token callback: the channel's status for it once the token was handed
// over (200, or the login's verdict), 500 when the login is already gone, 400
// (after handing over an empty message) when the query lacks a usable token
// or a valid expiry; nullopt while the channel is full or the verdict is to
// come. A token with a byte that no call could carry (a control byte, a tab,
// a byte above 0x7E) would fail every call it was stored for: it counts as
// missing.
std::optional<int> handle_callback(TokenChannel& channel, std::uint64_t serial, std::string_view query) {
    if (channel.delivered_token(serial)) return channel.token_status();
    const auto params = parse_callback_query(query);
    const auto token = params.find("token");
    const auto exp = params.find("exp");
    std::optional<std::uint64_t> expiry;
    if (exp != params.end()) expiry = parse_expiry(exp->second);
    if (token != params.end() && util::text::is_printable_ascii(token->second) && expiry) {
        switch (channel.send(TokenData{token->second, *expiry}, serial)) {
            case TokenChannel::Delivery::Delivered: return channel.token_status();
            case TokenChannel::Delivery::Closed: return 500;
            case TokenChannel::Delivery::Full: return std::nullopt;
        }
    }
    if (channel.send(std::nullopt, serial) == TokenChannel::Delivery::Full) return std::nullopt;
    return 400;
}

// The cross-origin rules come before routing, so that a foreign origin never
// reaches the handler, whatever the path or method.
std::optional<HttpResponse> route(const CallbackOrigins& admitted, TokenChannel& channel, const HttpRequest& request) {
    const auto origin = request.header("Origin");
    if (origin) {
        if (!is_admitted_origin(admitted, *origin)) return forbidden("origin not allowed");
        if (request.method == "OPTIONS") {
            if (request.header("Access-Control-Request-Method") != "GET")
                return forbidden("request-method not allowed");
            const auto asked_headers = request.header("Access-Control-Request-Headers");
            if (asked_headers && asks_for_headers(*asked_headers)) return forbidden("header not allowed");
            return HttpResponse{
                200,
                {{"Access-Control-Allow-Origin", std::string(*origin)}, {"Access-Control-Allow-Methods", "GET"}},
                {}};
        }
    }
    const std::string_view target = request.target;
    const auto question = target.find('?');
    const std::string_view path = target.substr(0, question);
    const std::string_view query = question == std::string_view::npos ? std::string_view{}
                                                                      : target.substr(question + 1);
    if (path != "/") return HttpResponse{404, {}, {}};
    if (request.method != "GET") return text_response(405, "HTTP method not allowed");
    const auto status = handle_callback(channel, request.serial, query);
    if (!status) return std::nullopt;
    HttpResponse response{*status, {}, {}};
    if (origin) response.headers.emplace_back("Access-Control-Allow-Origin", std::string(*origin));
    return response;
}

}  // namespace

struct BrowserLoginCallbackServer::State {
    explicit State(TokenCallbackAnswer answer) : channel(std::make_shared<TokenChannel>(answer)), answer(answer) {}

    std::unique_ptr<LoopbackHttpServer> server;
    std::shared_ptr<TokenChannel> channel;
    TokenCallbackAnswer answer;
    std::chrono::milliseconds wait_limit{};
    bool stopped = false;
};

std::expected<std::unique_ptr<BrowserLoginCallbackServer>, BrowserCallbackServerError>
BrowserLoginCallbackServer::start(CallbackOrigins admitted_origins, std::chrono::milliseconds wait_limit,
                                  LoopbackHttpServer::Observer observer, TokenCallbackAnswer answer) {
    auto state = std::make_unique<State>(answer);
    state->wait_limit = wait_limit;
    auto server = LoopbackHttpServer::start(
        [channel = state->channel, admitted = std::move(admitted_origins)](const HttpRequest& request) {
            return route(admitted, *channel, request);
        },
        std::move(observer));
    if (!server) return std::unexpected(BrowserCallbackServerError::io(server.error()));
    state->server = std::move(*server);
    return std::unique_ptr<BrowserLoginCallbackServer>(new BrowserLoginCallbackServer(std::move(state)));
}

BrowserLoginCallbackServer::BrowserLoginCallbackServer(std::unique_ptr<State> state) : m_state(std::move(state)) {}

BrowserLoginCallbackServer::~BrowserLoginCallbackServer() { stop(); }

std::uint16_t BrowserLoginCallbackServer::port() const { return m_state->server->port(); }

void BrowserLoginCallbackServer::stop() {
    if (m_state->stopped) return;
    m_state->stopped = true;
    // Requests still waiting on the channel now learn that the login is gone.
    m_state->channel->close();
    m_state->server->stop(k_wind_down);
}

std::expected<TokenData, BrowserCallbackServerError> BrowserLoginCallbackServer::receive(
    const util::CancelToken& cancel) {
    std::optional<TokenData> message;
    const auto outcome = m_state->channel->receive(m_state->wait_limit, cancel, message);
    // A token's callback that waits for the verdict keeps the server until it comes.
    const bool awaits_verdict = outcome == TokenChannel::Outcome::Message && message &&
                                m_state->answer == TokenCallbackAnswer::OnVerdict;
    if (!awaits_verdict) stop();
    switch (outcome) {
        case TokenChannel::Outcome::Message:
            if (message) return std::move(*message);
            return std::unexpected(BrowserCallbackServerError::no_token());
        case TokenChannel::Outcome::TimedOut: return std::unexpected(BrowserCallbackServerError::timeout());
        case TokenChannel::Outcome::Cancelled: return std::unexpected(BrowserCallbackServerError::cancelled());
    }
    return std::unexpected(BrowserCallbackServerError::no_token());
}

void BrowserLoginCallbackServer::answer(CallbackVerdict verdict) {
    m_state->channel->settle(verdict);
    stop();
}

std::map<std::string, std::string> parse_callback_query(std::string_view query) {
    std::map<std::string, std::string> out;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        const std::string key = decode_form_component(pair.substr(0, eq));
        std::string value = eq == std::string_view::npos ? std::string() : decode_form_component(pair.substr(eq + 1));
        out.insert_or_assign(key, std::move(value));
    }
    return out;
}

std::optional<std::uint64_t> parse_expiry(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace orbo::auth
