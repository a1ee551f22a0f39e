#include "auth/browser_login_callback_server.hpp"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <condition_variable>
#include <fmt/format.h>
#include <mutex>
#include <thread>

#include "util/endpoints.hpp"
#include "util/text.hpp"

namespace orbo::auth {
namespace {

constexpr std::string_view k_admitted_origins[] = {util::k_production_frontend_url, "http://localhost:3000"};
constexpr const char* k_text_plain = "text/plain; charset=utf-8";
// How long requests in progress get to finish once the wait has ended.
constexpr std::chrono::milliseconds k_request_grace{250};

// A channel with room for one message, each request holding its own sending
// end. Once the login has taken its message (or given up) the receiving end
// is gone and every later send is refused.
class TokenChannel {
public:
    // Waits while the slot is full; false when the receiving end is gone.
    bool send(std::optional<TokenData> message) {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return !m_slot || !m_receiver_open; });
        if (!m_receiver_open) return false;
        m_slot = std::move(message);
        m_changed.notify_all();
        return true;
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

    void close() {
        std::lock_guard lock(m_mutex);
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
};

int decode_hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string decode_form_component(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && decode_hex(text[i + 1]) >= 0 && decode_hex(text[i + 2]) >= 0) {
            out += static_cast<char>(decode_hex(text[i + 1]) * 16 + decode_hex(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return util::text::lossy_utf8(out);
}

bool is_admitted_origin(std::string_view origin) {
    for (auto admitted : k_admitted_origins) {
        if (origin == admitted) return true;
    }
    return false;
}

void forbid(httplib::Response& response, std::string_view reason) {
    response.status = 403;
    response.set_content(fmt::format("CORS request forbidden: {}", reason), k_text_plain);
}

// Whether a preflight names any request header at all.
bool asks_for_headers(std::string_view list) {
    for (char c : list) {
        if (c != ',' && c != ' ' && c != '\t') return true;
    }
    return false;
}

// The token callback: 200 when the token was handed over, 500 when the login
// is already gone, 400 (after handing over an empty message) when the query
// lacks a token or a valid expiry.
int handle_callback(TokenChannel& channel, std::string_view query) {
    const auto params = parse_callback_query(query);
    const auto token = params.find("token");
    const auto exp = params.find("exp");
    std::optional<std::uint64_t> expiry;
    if (exp != params.end()) expiry = parse_expiry(exp->second);
    if (token != params.end() && expiry) {
        return channel.send(TokenData{token->second, *expiry}) ? 200 : 500;
    }
    (void)channel.send(std::nullopt);
    return 400;
}

// The cross-origin rules come before routing, so that a foreign origin never
// reaches the handler, whatever the path or method.
httplib::Server::HandlerResponse route(const std::shared_ptr<TokenChannel>& channel, const httplib::Request& request,
                                       httplib::Response& response) {
    const bool cross_origin = request.has_header("Origin");
    const std::string origin = cross_origin ? request.get_header_value("Origin") : std::string();
    if (cross_origin) {
        if (!is_admitted_origin(origin)) {
            forbid(response, "origin not allowed");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (request.method == "OPTIONS") {
            if (!request.has_header("Access-Control-Request-Method") ||
                request.get_header_value("Access-Control-Request-Method") != "GET") {
                forbid(response, "request-method not allowed");
            } else if (request.has_header("Access-Control-Request-Headers") &&
                       asks_for_headers(request.get_header_value("Access-Control-Request-Headers"))) {
                forbid(response, "header not allowed");
            } else {
                response.status = 200;
                response.set_header("Access-Control-Allow-Origin", origin);
                response.set_header("Access-Control-Allow-Methods", "GET");
            }
            return httplib::Server::HandlerResponse::Handled;
        }
    }
    const std::string_view target = request.target;
    const auto question = target.find('?');
    const std::string_view path = target.substr(0, question);
    const std::string_view query = question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
    if (path != "/") {
        response.status = 404;
        return httplib::Server::HandlerResponse::Handled;
    }
    if (request.method != "GET") {
        response.status = 405;
        response.set_content("HTTP method not allowed", k_text_plain);
        return httplib::Server::HandlerResponse::Handled;
    }
    response.status = handle_callback(*channel, query);
    if (cross_origin) response.set_header("Access-Control-Allow-Origin", origin);
    return httplib::Server::HandlerResponse::Handled;
}

// The HTTP library ends an idle kept-alive connection only when its timeout
// runs out. Shutting down the reading side of every connection accepted on
// the port wakes those workers at once. (A worker that has yet to write its
// reply takes such a connection for one whose client left, so this runs only
// after the requests in progress had their chance to finish.)
void end_open_connections(std::uint16_t port) {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return;
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == own) continue;
        struct stat info {};
        if (::fstat(static_cast<int>(fd), &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
        sockaddr_in local{};
        socklen_t length = sizeof local;
        if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &length) != 0) continue;
        if (local.sin_family != AF_INET || ntohs(local.sin_port) != port ||
            ntohl(local.sin_addr.s_addr) != INADDR_LOOPBACK) {
            continue;
        }
        sockaddr_in peer{};
        length = sizeof peer;
        if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
        ::shutdown(static_cast<int>(fd), SHUT_RD);
    }
    ::closedir(dir);
}

}  // namespace

struct BrowserLoginCallbackServer::State {
    httplib::Server server;
    std::thread thread;
    std::shared_ptr<TokenChannel> channel = std::make_shared<TokenChannel>();
    std::uint16_t port = 0;
    std::chrono::milliseconds wait_limit{};
    bool stopped = false;
    std::mutex finished_mutex;
    std::condition_variable finished_changed;
    bool finished = false;  // the accept loop and every connection worker are done
};

std::string BrowserCallbackServerError::display() const {
    switch (m_kind) {
        case Kind::CallbackServerTimeout: return "timeout waiting for token: deadline has elapsed";
        case Kind::CallbackServer: return fmt::format("error in callback server: {}", m_payload);
        case Kind::NoTokenProvided: return "no token provided in request";
        case Kind::Cancelled: return util::k_cancelled_message;
    }
    return {};
}

std::string BrowserCallbackServerError::debug() const {
    switch (m_kind) {
        case Kind::CallbackServerTimeout: return "CallbackServerTimeout(Elapsed(()))";
        case Kind::CallbackServer: return fmt::format("CallbackServer({})", util::text::debug_quote(m_payload));
        case Kind::NoTokenProvided: return "NoTokenProvided";
        case Kind::Cancelled: return "Cancelled";
    }
    return {};
}

util::Error BrowserCallbackServerError::to_error() const {
    switch (m_kind) {
        case Kind::CallbackServerTimeout: return util::Error(display(), {"deadline has elapsed"});
        case Kind::CallbackServer: return util::Error(display(), {m_payload});
        case Kind::NoTokenProvided:
        case Kind::Cancelled: break;
    }
    return util::Error(display());
}

std::expected<std::unique_ptr<BrowserLoginCallbackServer>, BrowserCallbackServerError> BrowserLoginCallbackServer::start(
    std::chrono::milliseconds wait_limit) {
    auto state = std::make_unique<State>();
    state->wait_limit = wait_limit;
    auto& server = state->server;
    // Fallbacks for a stray connection that the shutdown sweep cannot reach.
    server.set_keep_alive_timeout(1);
    server.set_read_timeout(1, 0);
    server.set_write_timeout(1, 0);
    server.set_pre_routing_handler([channel = state->channel](const httplib::Request& request,
                                                              httplib::Response& response) {
        return route(channel, request, response);
    });
    errno = 0;
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        const int code = errno;
        return std::unexpected(BrowserCallbackServerError::io(
            code != 0 ? util::os_error_text(code) : std::string("failed to bind a port on 127.0.0.1")));
    }
    state->port = static_cast<std::uint16_t>(port);
    state->thread = std::thread([raw = state.get()] {
        raw->server.listen_after_bind();
        std::lock_guard lock(raw->finished_mutex);
        raw->finished = true;
        raw->finished_changed.notify_all();
    });
    // Stopping works only once the accept loop runs.
    while (!server.is_running()) {
        std::unique_lock lock(state->finished_mutex);
        if (state->finished_changed.wait_for(lock, std::chrono::milliseconds(1), [&] { return state->finished; })) {
            lock.unlock();
            state->thread.join();
            return std::unexpected(BrowserCallbackServerError::io("the callback server stopped as it started"));
        }
    }
    return std::unique_ptr<BrowserLoginCallbackServer>(new BrowserLoginCallbackServer(std::move(state)));
}

BrowserLoginCallbackServer::BrowserLoginCallbackServer(std::unique_ptr<State> state) : m_state(std::move(state)) {}

BrowserLoginCallbackServer::~BrowserLoginCallbackServer() { stop(); }

std::uint16_t BrowserLoginCallbackServer::port() const { return m_state->port; }

void BrowserLoginCallbackServer::stop() {
    if (m_state->stopped) return;
    m_state->stopped = true;
    m_state->channel->close();
    m_state->server.stop();
    bool finished = false;
    {
        std::unique_lock lock(m_state->finished_mutex);
        finished = m_state->finished_changed.wait_for(lock, k_request_grace, [&] { return m_state->finished; });
    }
    if (!finished) end_open_connections(m_state->port);
    if (m_state->thread.joinable()) m_state->thread.join();
}

std::expected<TokenData, BrowserCallbackServerError> BrowserLoginCallbackServer::receive(
    const util::CancelToken& cancel) {
    std::optional<TokenData> message;
    const auto outcome = m_state->channel->receive(m_state->wait_limit, cancel, message);
    stop();
    switch (outcome) {
        case TokenChannel::Outcome::Message:
            if (message) return std::move(*message);
            return std::unexpected(BrowserCallbackServerError::no_token());
        case TokenChannel::Outcome::TimedOut: return std::unexpected(BrowserCallbackServerError::timeout());
        case TokenChannel::Outcome::Cancelled: return std::unexpected(BrowserCallbackServerError::cancelled());
    }
    return std::unexpected(BrowserCallbackServerError::no_token());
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
