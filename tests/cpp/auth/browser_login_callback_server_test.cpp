/*
 * Tests the one-shot loopback HTTP server that a browser login calls back with a token and an
 * expiry. Each test starts a BrowserLoginCallbackServer with the admitted origins and a wait
 * limit, and sends requests through an HTTP client or a raw socket. It then checks both what the
 * sender got back and what receive() hands the login. RawConnection sends bytes no client would
 * produce and reads replies against poll deadlines. ServerEvents counts the serving thread's
 * events, so a test can wait until connections are accepted or deferred before it acts. Tables
 * drive most tests, with each case on a fresh server. Several tests bound time, memory or
 * descriptor use under slow or endless senders.
 */
#include "auth/browser_login_callback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <span>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/canceller.hpp"

namespace orbo::auth {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// Holds what send saw of a reply. The "-" default for the two CORS headers lets a table tell a
// missing header from an empty one. A status of 0 means no response came, either because the
// connection failed or the five-second read timeout passed.
struct Reply {
    int status = 0;  // 0: no reply at all
    std::string body;
    std::string content_type;
    std::string allow_origin;   // "-" when absent
    std::string allow_methods;  // "-" when absent
};

Reply send(std::uint16_t port, const std::string& method, const std::string& target,
           const httplib::Headers& headers = {}) {
    // Plain HTTP to IPv4 loopback. URL encoding is off so the target, with its percent escapes,
    // pluses and question marks, reaches the server exactly as a table writes it.
    httplib::Client client("127.0.0.1", port);
    client.set_url_encode(false);
    client.set_read_timeout(5, 0);
    httplib::Request request;
    request.method = method;
    request.path = target;
    request.headers = headers;
    auto result = client.send(request);
    Reply reply;
    if (!result) return reply;
    reply.status = result->status;
    reply.body = result->body;
    reply.content_type = result->get_header_value("Content-Type");
    reply.allow_origin = result->has_header("Access-Control-Allow-Origin")
                             ? result->get_header_value("Access-Control-Allow-Origin")
                             : "-";
    reply.allow_methods = result->has_header("Access-Control-Allow-Methods")
                              ? result->get_header_value("Access-Control-Allow-Methods")
                              : "-";
    return reply;
}

// Whether a TCP connection to `address`:`port` is accepted.
bool accepts_connections(int family, std::uint16_t port) {
    // Each probe opens and closes its own socket, and a refused connect gives false. A server
    // bound to IPv4 loopback only should accept the AF_INET probe and refuse the AF_INET6 one.
    const int fd = ::socket(family, SOCK_STREAM, 0);
    int result = -1;
    if (family == AF_INET) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        address.sin6_addr = in6addr_loopback;
        result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    ::close(fd);
    return result == 0;
}

// A raw TCP connection to the server, for requests no HTTP client would send.
class RawConnection {
public:
    // Connects in the constructor, so a test checks connected() before sending. The descriptor is
    // closed on destruction whether or not the connect succeeded. Copying is deleted so that no
    // two objects close the same descriptor.
    explicit RawConnection(std::uint16_t port) : m_fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;
    ~RawConnection() { ::close(m_fd); }

    [[nodiscard]] bool connected() const { return m_connected; }

    // Whether all of `bytes` was handed to the system.
    bool send_all(std::string_view bytes) {
        while (!bytes.empty()) {
            // MSG_NOSIGNAL makes a write to a connection the server has closed return an error
            // rather than raise SIGPIPE, which would end the test process. The loop carries on
            // after partial writes.
            const auto sent = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }

    // The status line of the reply (without its line end), once the reply's
    // head is in; empty when the connection ended first or `limit` passed.
    std::string status_line(std::chrono::milliseconds limit = 5s) {
        std::string received;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // Reads until the blank line that ends the reply head. The deadline covers the whole wait,
        // not each read.
        while (received.find("\r\n\r\n") == std::string::npos) {
            if (read_more(received, deadline) != Read::Data) return {};
        }
        return received.substr(0, received.find("\r\n"));
    }

    // Everything the server sends until it closes the connection; `closed`
    // is false when `limit` passed first.
    struct Received {
        std::string bytes;
        bool closed = false;
    };
    Received until_closed(std::chrono::milliseconds limit = 5s) {
        Received received;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        Read read = Read::Data;
        // Reads until the peer closes or the deadline passes. Whatever arrived before a timeout is
        // kept in bytes.
        while ((read = read_more(received.bytes, deadline)) == Read::Data) {}
        received.closed = read == Read::Closed;
        return received;
    }

    // What has arrived already, without waiting for more.
    std::string arrived() {
        std::string received;
        char buffer[4096];
        for (;;) {
            // With MSG_DONTWAIT, recv returns at once. Nothing pending, an error and a closed peer
            // all end the loop with what was already read.
            const auto got = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got <= 0) return received;
            received.append(buffer, static_cast<std::size_t>(got));
        }
    }

private:
    enum class Read { Data, Closed, TimedOut };

    // Appends what arrives next to `received`, waiting at most until `deadline`.
    Read read_more(std::string& received, std::chrono::steady_clock::time_point deadline) {
        // The time left is recomputed before each poll, so a series of reads shares one deadline.
        // A passed deadline, a poll timeout and a poll error all count as TimedOut. A recv result
        // of zero or an error counts as Closed.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        pollfd readable{m_fd, POLLIN, 0};
        if (left <= 0ms || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) return Read::TimedOut;
        char buffer[4096];
        const auto got = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (got <= 0) return Read::Closed;
        received.append(buffer, static_cast<std::size_t>(got));
        return Read::Data;
    }

    int m_fd;
    bool m_connected = false;
};

// The status lines of the responses in `bytes`. No body the server sends
// starts a line with "HTTP/".
std::vector<std::string> status_lines(std::string_view bytes) {
    std::vector<std::string> out;
    // Walks the bytes line by line on CRLF. A last line without a CRLF is still checked before the
    // loop stops.
    for (std::size_t at = 0; at < bytes.size();) {
        const auto end = bytes.find("\r\n", at);
        const auto line = bytes.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        if (line.starts_with("HTTP/")) out.emplace_back(line);
        if (end == std::string_view::npos) break;
        at = end + 2;
    }
    return out;
}

// The origins the tests' servers admit: the platform's two dashboards, as
// the login provider's callers pass them.
CallbackOrigins admitted_origins() { return {"https://app.corvane.cloud", "http://localhost:3000"}; }

// A new server waiting `wait_limit` for its callback, and a raw connection
// to it that has sent `bytes`.
struct RawExchange {
    // The server member is declared first, so it is started before the connection is built from
    // its port. A failed connect or send leaves sent false instead of throwing.
    explicit RawExchange(std::string_view bytes, std::chrono::milliseconds wait_limit)
        : server(start(wait_limit)), connection(server->port()) {
        sent = connection.connected() && connection.send_all(bytes);
    }

    std::unique_ptr<BrowserLoginCallbackServer> server;
    RawConnection connection;
    bool sent = false;

private:
    static std::unique_ptr<BrowserLoginCallbackServer> start(std::chrono::milliseconds wait_limit) {
        auto started = BrowserLoginCallbackServer::start(admitted_origins(), wait_limit);
        // A failed start throws, so the current case fails with the error's display text.
        if (!started) throw std::runtime_error(started.error().display());
        return std::move(*started);
    }
};

// Counts what the serving thread reports. The counts outlive this object:
// the thread may report after a test has ended.
class ServerEvents {
public:
    [[nodiscard]] LoopbackHttpServer::Observer observer() const {
        // The observer holds its own copy of the shared pointer, so the counts live as long as the
        // serving thread keeps the observer. Each report bumps its event's count under the mutex
        // and wakes every waiter.
        return [counts = m_counts](HttpServerEvent event) {
            std::lock_guard lock(counts->mutex);
            ++counts->seen[event];
            counts->changed.notify_all();
        };
    }

    // Whether `event` has been reported `count` times within `limit`.
    bool wait_for(HttpServerEvent event, std::size_t count, std::chrono::milliseconds limit = 5s) const {
        std::unique_lock lock(m_counts->mutex);
        // The predicate is checked under the mutex before the first wait and after each wake. On
        // timeout the result is the predicate's last value.
        return m_counts->changed.wait_for(lock, limit, [&] { return m_counts->seen[event] >= count; });
    }

private:
    struct Counts {
        std::mutex mutex;
        std::condition_variable changed;
        std::map<HttpServerEvent, std::size_t> seen;
    };
    std::shared_ptr<Counts> m_counts = std::make_shared<Counts>();
};

// A figure of this process's memory from /proc/self/status, in KiB.
std::uint64_t memory_kib(const std::string& field) {
    // Each line reads like "VmRSS:   1234 kB". stoull skips the blanks after the colon and stops
    // at the unit. A field that is not found gives 0.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1));
    }
    return 0;
}

// Makes the peak resident size start again from the current one.
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string outcome(const std::expected<TokenData, BrowserCallbackServerError>& received) {
    // Turns either result into one string, so tables compare a single column: an error's display
    // text, or "token T exp N".
    if (!received) return received.error().display();
    return "token " + received->token + " exp " + std::to_string(received->exp);
}

constexpr const char* k_dashboard = "https://app.corvane.cloud";
constexpr const char* k_local_dashboard = "http://localhost:3000";
// This is the display text receive() gives when the wait limit passes with no callback taken. Most
// refused requests expect it, because they leave the login waiting.
constexpr const char* k_timeout = "timeout waiting for token: deadline has elapsed";

// A request sent on a raw connection to a new server, the status line it
// gets, and what the login then receives.
struct RawCase {
    const char* name;
    std::string request;
    const char* status_line;
    const char* outcome;
};

void expect_raw_answers(std::span<const RawCase> cases) {
    // Each case gets a new server with a 300 ms wait limit. A request that delivers nothing to the
    // login ends in k_timeout after that long.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawExchange exchange(c.request, 300ms);
        ASSERT_TRUE(exchange.sent);
        EXPECT_EQ(exchange.connection.status_line(), c.status_line);
        EXPECT_EQ(outcome(exchange.server->receive()), c.outcome);
    }
}

// Each row runs on a fresh server with a 200 ms wait, and the rows pin the CORS rules. An Origin
// must equal an admitted origin byte for byte, with no case folding, decoding or trailing slash. A
// preflight is allowed only for GET and only with no requested headers, and an allowed one is
// answered 200 without ending the login. OPTIONS without an Origin and any method other than GET
// on the callback path get 405. Other paths get 404.
TEST(CallbackServer, CrossOriginAndMethodTable) {
    struct Case {
        const char* name;
        const char* method;
        const char* target;
        httplib::Headers headers;
        int status;
        const char* body;
        const char* allow_origin;
        const char* allow_methods;
        const char* outcome;
    };
    // clang-format off
    const Case cases[] = {
        {"plain callback", "GET", "/?token=t&exp=5", {}, 200, "", "-", "-", "token t exp 5"},
        {"dashboard origin", "GET", "/?token=t&exp=5", {{"Origin", k_dashboard}}, 200, "", k_dashboard, "-",
         "token t exp 5"},
        {"local dashboard origin", "GET", "/?token=t&exp=5", {{"Origin", k_local_dashboard}}, 200, "",
         k_local_dashboard, "-", "token t exp 5"},
        {"admitted origin, invalid callback", "GET", "/", {{"Origin", k_dashboard}}, 400, "", k_dashboard, "-",
         "no token provided in request"},
        {"loopback address is another origin", "GET", "/?token=t&exp=5", {{"Origin", "http://127.0.0.1:3000"}}, 403,
         "CORS request forbidden: origin not allowed", "-", "-", k_timeout},
        {"trailing slash is another origin", "GET", "/?token=t&exp=5", {{"Origin", "https://app.corvane.cloud/"}},
         403, "CORS request forbidden: origin not allowed", "-", "-", k_timeout},
        {"percent-encoded origin is another origin", "GET", "/?token=t&exp=5",
         {{"Origin", "http%3A%2F%2Flocalhost%3A3000"}}, 403, "CORS request forbidden: origin not allowed", "-", "-",
         k_timeout},
        {"origin in other case is another origin", "GET", "/?token=t&exp=5", {{"Origin", "HTTP://localhost:3000"}},
         403, "CORS request forbidden: origin not allowed", "-", "-", k_timeout},
        {"preflight asking for a percent-encoded method", "OPTIONS", "/",
         {{"Origin", k_dashboard}, {"Access-Control-Request-Method", "%47ET"}}, 403,
         "CORS request forbidden: request-method not allowed", "-", "-", k_timeout},
        {"foreign origin, other path", "POST", "/elsewhere", {{"Origin", "https://evil.example"}}, 403,
         "CORS request forbidden: origin not allowed", "-", "-", k_timeout},
        {"preflight", "OPTIONS", "/", {{"Origin", k_dashboard}, {"Access-Control-Request-Method", "GET"}}, 200, "",
         k_dashboard, "GET", k_timeout},
        {"preflight, any path", "OPTIONS", "/x/y",
         {{"Origin", k_local_dashboard}, {"Access-Control-Request-Method", "GET"}}, 200, "", k_local_dashboard, "GET",
         k_timeout},
        {"preflight for POST", "OPTIONS", "/", {{"Origin", k_dashboard}, {"Access-Control-Request-Method", "POST"}},
         403, "CORS request forbidden: request-method not allowed", "-", "-", k_timeout},
        {"preflight without method", "OPTIONS", "/", {{"Origin", k_dashboard}}, 403,
         "CORS request forbidden: request-method not allowed", "-", "-", k_timeout},
        {"preflight with a header", "OPTIONS", "/",
         {{"Origin", k_dashboard}, {"Access-Control-Request-Method", "GET"},
          {"Access-Control-Request-Headers", "content-type"}},
         403, "CORS request forbidden: header not allowed", "-", "-", k_timeout},
        {"preflight from a foreign origin", "OPTIONS", "/",
         {{"Origin", "https://evil.example"}, {"Access-Control-Request-Method", "GET"}}, 403,
         "CORS request forbidden: origin not allowed", "-", "-", k_timeout},
        {"OPTIONS without origin", "OPTIONS", "/", {}, 405, "HTTP method not allowed", "-", "-", k_timeout},
        {"POST", "POST", "/?token=t&exp=5", {}, 405, "HTTP method not allowed", "-", "-", k_timeout},
        {"POST from an admitted origin", "POST", "/?token=t&exp=5", {{"Origin", k_dashboard}}, 405,
         "HTTP method not allowed", "-", "-", k_timeout},
        {"page icon", "GET", "/favicon.ico", {}, 404, "", "-", "-", k_timeout},
        {"another path with a token", "GET", "/callback?token=t&exp=5", {}, 404, "", "-", "-", k_timeout},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = BrowserLoginCallbackServer::start(admitted_origins(), 200ms);
        ASSERT_TRUE(server) << server.error().display();
        const Reply reply = send((*server)->port(), c.method, c.target, c.headers);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        // Only a non-empty body must carry the plain-text UTF-8 content type.
        if (!reply.body.empty()) {
            EXPECT_EQ(reply.content_type, "text/plain; charset=utf-8");
        }
        EXPECT_EQ(reply.allow_origin, c.allow_origin);
        EXPECT_EQ(reply.allow_methods, c.allow_methods);
        // receive() runs after the reply. A row that delivered a token or an invalid callback gets
        // it at once; every other row waits out the 200 ms.
        EXPECT_EQ(outcome((*server)->receive()), c.outcome);
    }
}

// The target is sent unencoded and decoded by the server. Of repeated keys the last wins, "+"
// reads as a space, and exp must be an unsigned 64-bit decimal. Example: exp=%2B12 decodes to
// "+12" and is accepted as 12, while exp=+12 decodes to " 12" and is refused. After decoding, a
// token must be printable ASCII, the space included.
TEST(CallbackServer, QueryValues) {
    struct Case {
        const char* target;
        int status;
        const char* outcome;
    };
    const Case cases[] = {
        {"/?token=abc&exp=1700000000", 200, "token abc exp 1700000000"},
        {"/?exp=1&token=", 200, "token  exp 1"},
        {"/?token=a&token=b&exp=1&exp=2", 200, "token b exp 2"},
        {"/?token=a+b%20c%2Bd&exp=%2B12", 200, "token a b c+d exp 12"},
        {"/?token=t&exp=18446744073709551615&other=x", 200, "token t exp 18446744073709551615"},
        // The query is all that follows the first question mark.
        {"/?token=a?b&exp=1", 200, "token a?b exp 1"},
        {"/?exp=2&token=%3F?", 200, "token ?? exp 2"},
        {"/??token=t&exp=1", 400, "no token provided in request"},
        {"/?token=t&exp=+12", 400, "no token provided in request"},
        {"/?token=t&exp=18446744073709551616", 400, "no token provided in request"},
        {"/?token=t&exp=-1", 400, "no token provided in request"},
        {"/?token=t&exp=", 400, "no token provided in request"},
        {"/?token=t", 400, "no token provided in request"},
        {"/?exp=1", 400, "no token provided in request"},
        {"/", 400, "no token provided in request"},
        // A token is what a call can carry: printable ASCII, the space too.
        {"/?token=t%20k&exp=1", 200, "token t k exp 1"},
        {"/?token=t%01k&exp=1", 400, "no token provided in request"},
        {"/?token=t%09k&exp=1", 400, "no token provided in request"},
        {"/?token=t%0D%0Ak&exp=1", 400, "no token provided in request"},
        {"/?token=t%7Fk&exp=1", 400, "no token provided in request"},
        {"/?token=t%C3%A9k&exp=1", 400, "no token provided in request"},
        {"/?token=t%FFk&exp=1", 400, "no token provided in request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // Every row reaches the login, a 200 row with its token and a 400 row with the no-token
        // error. So no row waits out the two seconds.
        auto server = BrowserLoginCallbackServer::start(admitted_origins(), 2s);
        ASSERT_TRUE(server);
        EXPECT_EQ(send((*server)->port(), "GET", c.target).status, c.status);
        EXPECT_EQ(outcome((*server)->receive()), c.outcome);
    }
}

TEST(CallbackServer, ExpiryText) {
    // parse_expiry takes at most one leading "+" followed by decimal digits, with leading zeros
    // allowed, up to UINT64_MAX. Empty text, a lone sign, a minus, blanks on either side, an
    // exponent, a doubled sign, a value past 64 bits and any other bytes give nullopt.
    const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
        {"0", 0},
        {"+7", 7},
        {"0042", 42},
        {"18446744073709551615", UINT64_MAX},
        {"", {}},
        {"+", {}},
        {"-1", {}},
        {" 1", {}},
        {"1 ", {}},
        {"1e3", {}},
        {"18446744073709551616", {}},
        {"99999999999999999999", {}},
        {"++1", {}},
        {"\xef\xbc\x91", {}},
    };
    for (const auto& [text, value] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_expiry(text), value);
    }
}

TEST(CallbackServer, QueryDecoding) {
    using Map = std::map<std::string, std::string>;
    // parse_callback_query splits on "&" and then on the first "=" only. It decodes "+" and valid
    // percent escapes, leaves malformed escapes as written and keeps the last of repeated keys. A
    // part without "=" gets an empty value, and an empty name is kept as a key.
    const std::pair<const char*, Map> cases[] = {
        {"", {}},
        {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        {"a=1&a=2&a=3", {{"a", "3"}}},
        {"k+ey=v+al%21", {{"k ey", "v al!"}}},
        {"flag&&=x&a=", {{"flag", ""}, {"", "x"}, {"a", ""}}},
        {"bad=%zz%4", {{"bad", "%zz%4"}}},
        {"t=%ff", {{"t", "\xef\xbf\xbd"}}},
        {"t=a=b", {{"t", "a=b"}}},
    };
    for (const auto& [query, expected] : cases) {
        SCOPED_TRACE(query);
        EXPECT_EQ(parse_callback_query(query), expected);
    }
}

// An invalid callback ends the login even when a valid one follows it
// before the login takes its message.
TEST(CallbackServer, OnlyTheFirstCallbackCounts) {
    ServerEvents events;
    auto server = BrowserLoginCallbackServer::start(admitted_origins(), 5s, events.observer());
    ASSERT_TRUE(server);
    const auto port = (*server)->port();
    EXPECT_EQ(send(port, "GET", "/?token=").status, 400);
    // The second callback runs on its own thread because its answer is held. The invalid first one
    // already fills the server's message slot.
    auto second = std::async(std::launch::async, [&] { return send(port, "GET", "/?token=second&exp=2").status; });
    // Waiting for the Deferred event makes sure the second callback is queued before receive()
    // takes the first, so the order is tested rather than a race.
    ASSERT_TRUE(events.wait_for(HttpServerEvent::Deferred, 1));
    auto received = (*server)->receive();
    ASSERT_FALSE(received);
    EXPECT_EQ(received.error().kind(), BrowserCallbackServerError::Kind::NoTokenProvided);
    EXPECT_EQ(received.error().debug(), "NoTokenProvided");
    // Once the login has its message, the held callback is answered 500.
    EXPECT_EQ(second.get(), 500);
}

TEST(CallbackServer, LateSendersFindTheLoginGone) {
    ServerEvents events;
    auto server = BrowserLoginCallbackServer::start(admitted_origins(), 5s, events.observer());
    ASSERT_TRUE(server);
    const auto port = (*server)->port();
    // Without a TokenCallbackAnswer argument, the token's callback is answered 200 straight away,
    // and its message fills the slot.
    EXPECT_EQ(send(port, "GET", "/?token=first&exp=1").status, 200);
    // The channel holds one message: these two wait for room until the login
    // has taken the first one and gone.
    auto valid = std::async(std::launch::async, [&] { return send(port, "GET", "/?token=second&exp=2").status; });
    auto invalid = std::async(std::launch::async, [&] { return send(port, "GET", "/?token=third").status; });
    ASSERT_TRUE(events.wait_for(HttpServerEvent::Deferred, 2));
    EXPECT_EQ(outcome((*server)->receive()), "token first exp 1");
    EXPECT_EQ(valid.get(), 500);
    // The late valid callback gets 500, while the invalid one still gets its own 400 after the
    // login is gone.
    EXPECT_EQ(invalid.get(), 400);
}

// A server that answers the token's callback on the login's verdict holds
// that answer until the verdict comes (the login stores the token first); a
// later callback finds the login gone.
TEST(CallbackServer, TheTokensCallbackWaitsForTheVerdict) {
    struct Case {
        const char* name;
        std::optional<CallbackVerdict> verdict;
        int status;
    };
    const Case cases[] = {
        {"success", CallbackVerdict::Success, 200},
        {"failure", CallbackVerdict::Failure, 500},
        {"no verdict: the server goes", std::nullopt, 500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With OnVerdict, the token's reply is held until answer() is called or the server is
        // destroyed. The second callback is refused 500 at once because the login already holds a
        // token.
        auto server = BrowserLoginCallbackServer::start(admitted_origins(), 5s, {}, TokenCallbackAnswer::OnVerdict);
        ASSERT_TRUE(server);
        const auto port = (*server)->port();
        auto first = std::async(std::launch::async, [&] { return send(port, "GET", "/?token=first&exp=1").status; });
        EXPECT_EQ(outcome((*server)->receive()), "token first exp 1");
        EXPECT_EQ(send(port, "GET", "/?token=second&exp=2").status, 500);
        // 100 ms without an answer shows that the first reply is being held.
        EXPECT_EQ(first.wait_for(100ms), std::future_status::timeout);
        if (c.verdict) {
            (*server)->answer(*c.verdict);
        } else {
            // Destroying the server without a verdict answers the held callback 500.
            server->reset();
        }
        EXPECT_EQ(first.get(), c.status);
    }
}

// The process may exit as soon as the verdict is given (the command prints
// its last line and returns): the answer must be on its way by then, even
// when the serving thread is slow to write it after closing the port.
TEST(CallbackServer, TheVerdictIsWrittenBeforeAnswerReturns) {
    struct Case {
        const char* name;
        std::optional<CallbackVerdict> verdict;
        const char* status_line;
    };
    const Case cases[] = {
        {"success", CallbackVerdict::Success, "HTTP/1.1 200 OK"},
        {"failure", CallbackVerdict::Failure, "HTTP/1.1 500 Internal Server Error"},
        {"no verdict: the server goes", std::nullopt, "HTTP/1.1 500 Internal Server Error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The serving thread pauses between closing the port and writing
        // the answer the stop decided.
        const LoopbackHttpServer::Observer slow_after_stop = [](HttpServerEvent event) {
            if (event == HttpServerEvent::Stopped) std::this_thread::sleep_for(300ms);
        };
        auto server = BrowserLoginCallbackServer::start(admitted_origins(), 5s, slow_after_stop,
                                                        TokenCallbackAnswer::OnVerdict);
        ASSERT_TRUE(server);
        RawConnection connection((*server)->port());
        ASSERT_TRUE(connection.send_all("GET /?token=t&exp=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        EXPECT_EQ(outcome((*server)->receive()), "token t exp 1");
        const auto started = std::chrono::steady_clock::now();
        if (c.verdict) {
            (*server)->answer(*c.verdict);
        } else {
            server->reset();
        }
        const auto waited = std::chrono::steady_clock::now() - started;
        const std::string arrived = connection.arrived();
        EXPECT_EQ(arrived.substr(0, arrived.find("\r\n")), c.status_line);
        // answer() may wait for the serving thread's 300 ms pause and its write, but the bound
        // allows little more.
        EXPECT_LT(waited, 1'500ms);
    }
}

TEST(CallbackServer, TimesOutAndClosesThePort) {
    auto server = BrowserLoginCallbackServer::start(admitted_origins(), 300ms);
    ASSERT_TRUE(server);
    const auto port = (*server)->port();
    // The port takes IPv4 loopback connections only.
    EXPECT_TRUE(accepts_connections(AF_INET, port));
    EXPECT_FALSE(accepts_connections(AF_INET6, port));
    const auto started = std::chrono::steady_clock::now();
    auto received = (*server)->receive();
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(received);
    EXPECT_EQ(received.error().display(), k_timeout);
    EXPECT_EQ(received.error().to_error().causes(), std::vector<std::string>{"deadline has elapsed"});
    // The wait lasts at least the 300 ms limit and ends well under a second.
    EXPECT_GE(waited, 300ms);
    EXPECT_LT(waited, 1s);
    // Once the wait has timed out, nothing accepts connections on the port any more.
    EXPECT_FALSE(accepts_connections(AF_INET, port));
}

TEST(CallbackServer, StopsPromptlyWithIdleConnectionsOpen) {
    auto server = BrowserLoginCallbackServer::start(admitted_origins(), 200ms);
    ASSERT_TRUE(server);
    const auto port = (*server)->port();
    // A browser's spare connection that never sends a request...
    const int idle = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // ...and one kept alive after asking for a page icon.
    httplib::Client kept("127.0.0.1", port);
    kept.set_keep_alive(true);
    auto icon = kept.Get("/favicon.ico");
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->status, 404);

    const auto started = std::chrono::steady_clock::now();
    auto received = (*server)->receive();
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(outcome(received), k_timeout);
    // Neither the silent connection nor the kept-alive one may keep the server open: receive()
    // must return within 700 ms against a 200 ms limit.
    EXPECT_LT(waited, 700ms);
    ::close(idle);
}

TEST(CallbackServer, CancellingEndsTheWait) {
    auto server = BrowserLoginCallbackServer::start(admitted_origins(), 10s);
    ASSERT_TRUE(server);
    // Cancelled once the wait has begun.
    const testing::PolledToken cancel;
    // The canceller fires once receive() has polled the token, so the cancellation lands inside
    // the wait. The wait must end in under a second against a ten-second limit.
    testing::Canceller canceller(cancel.token(), [&] { return cancel.wait_polled(); });
    const auto started = std::chrono::steady_clock::now();
    auto received = (*server)->receive(cancel.token());
    EXPECT_TRUE(canceller.reached());
    EXPECT_EQ(outcome(received), "Operation cancelled");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

TEST(CallbackServer, RefusesHeadsOverTheLimits) {
    // Each extra line is "A: b" with its CRLF. With the Host line, lines(99) makes 100 header
    // lines and lines(100) makes 101.
    const auto lines = [](std::size_t count) {
        std::string out;
        for (std::size_t i = 0; i < count; ++i) out += "A: b\r\n";
        return out;
    };
    // 17 + 8192 + (8 + filler) + 2 bytes: a head of exactly 16 KiB with 8165.
    const auto sized_head = [](std::size_t filler) {
        // The X line is 3 + 8187 + 2 = 8192 bytes, so only the Host filler moves the total.
        return "GET /x HTTP/1.1\r\nX: " + std::string(8187, 'a') + "\r\nHost: " + std::string(filler, 'b') + "\r\n\r\n";
    };
    struct Case {
        const char* name;
        std::string request;
        const char* status_line;
    };
    // The rows pin three limits: 100 header lines, a head of 16 KiB, and a request line of 8192
    // bytes counting its CRLF ("GET /" 5 + 8176 + " HTTP/1.1" 9 + 2). A request line that never
    // ends is refused 414 once it passes the limit.
    const Case cases[] = {
        {"100 header lines", "GET /x HTTP/1.1\r\nHost: x\r\n" + lines(99) + "\r\n", "HTTP/1.1 404 Not Found"},
        {"101 header lines", "GET /x HTTP/1.1\r\nHost: x\r\n" + lines(100) + "\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"head of 16 KiB", sized_head(8165), "HTTP/1.1 404 Not Found"},
        {"head one byte over 16 KiB", sized_head(8166), "HTTP/1.1 431 Request Header Fields Too Large"},
        {"request line of 8 KiB", "GET /" + std::string(8192 - 16, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 404 Not Found"},
        {"request line over 8 KiB", "GET /" + std::string(8193 - 16, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 414 URI Too Long"},
        {"request line without end", "GET /?token=t&exp=5" + std::string(20'000, 'a'), "HTTP/1.1 414 URI Too Long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A head refused midway may not be taken whole.
        RawExchange exchange(c.request, 100ms);
        EXPECT_EQ(exchange.connection.status_line(), c.status_line);
        // Every row ends in k_timeout: the accepted rows ask for /x, not the callback path, and
        // the refused ones deliver nothing.
        EXPECT_EQ(outcome(exchange.server->receive()), k_timeout);
    }
}

TEST(CallbackServer, EndlessHeadsAreCutOffWithMemoryBounded) {
    struct Case {
        const char* name;
        const char* start;
        const char* repeated;
        const char* status_line;
    };
    const Case cases[] = {
        {"header lines", "GET /?token=t&exp=5 HTTP/1.1\r\n", "A: b\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"request line", "GET /?token=t&exp=5", "a", "HTTP/1.1 414 URI Too Long"},
    };
    // Ten MiB of head goes out in 64 KiB chunks from a second thread, while this thread waits up
    // to 20 s for a status line.
    constexpr std::size_t k_stream_size = 10 * 1024 * 1024;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = BrowserLoginCallbackServer::start(admitted_origins(), 100ms);
        ASSERT_TRUE(server);
        // The peak resident size is reset before the stream, so VmHWM afterwards reflects what the
        // stream made the process hold.
        reset_peak_memory();
        const auto before = memory_kib("VmRSS");
        const auto started = std::chrono::steady_clock::now();
        RawConnection connection((*server)->port());
        ASSERT_TRUE(connection.connected());
        auto sent_everything = std::async(std::launch::async, [&] {
            std::string chunk;
            while (chunk.size() < 64 * 1024) chunk += c.repeated;
            if (!connection.send_all(c.start)) return false;
            for (std::size_t sent = 0; sent < k_stream_size; sent += chunk.size()) {
                if (!connection.send_all(chunk)) return false;
            }
            return true;
        });
        const std::string status_line = connection.status_line(20s);
        // If send_all failed, the server closed the connection before all ten MiB went out.
        const bool cut_off = !sent_everything.get();
        // The min keeps the unsigned difference from wrapping when the peak reads lower than the
        // earlier resident size.
        const auto growth_kib = memory_kib("VmHWM") - std::min(before, memory_kib("VmHWM"));
        // The refusal may be lost when the server closes while bytes still
        // arrive; then the stream must have been cut off.
        if (status_line.empty()) {
            EXPECT_TRUE(cut_off);
        } else {
            EXPECT_EQ(status_line, c.status_line);
        }
        // Growth under 8 MiB from a 10 MiB stream shows that the server did not keep the head
        // whole.
        EXPECT_LT(growth_kib, 8u * 1024) << "resident memory grew by " << growth_kib << " KiB";
        EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
        EXPECT_EQ(outcome((*server)->receive()), k_timeout);
    }
}

TEST(CallbackServer, SlowConnectionsDoNotHoldUpTheCallback) {
    ServerEvents events;
    auto server = BrowserLoginCallbackServer::start(admitted_origins(), 8s, events.observer());
    ASSERT_TRUE(server);
    const auto port = (*server)->port();
    // Sixteen connections each sending a head a byte at a time, well within
    // any per-read timeout, and coming back whenever they are dropped. Each
    // has its own thread so that one slow connect does not pause the others.
    std::atomic<bool> done{false};
    // Each trickler sends one byte every 300 ms, cycling through a head that has no blank line, so
    // the head never completes. It opens a new connection whenever a send fails.
    const auto trickle = [&] {
        const std::string head = "GET /?token=slow&exp=1 HTTP/1.1\r\nX-Slow: 1\r\n";
        while (!done) {
            RawConnection connection(port);
            for (std::size_t sent = 0; !done; ++sent) {
                if (!connection.send_all(head.substr(sent % head.size(), 1))) break;
                std::this_thread::sleep_for(300ms);
            }
        }
    };
    std::vector<std::thread> tricklers;
    for (int i = 0; i < 16; ++i) tricklers.emplace_back(trickle);
    // The callback comes once all sixteen are in.
    EXPECT_TRUE(events.wait_for(HttpServerEvent::Accepted, 16));
    // Timing starts only after all sixteen slow connections are accepted, so the 3 s bound
    // measures the callback's wait behind them.
    const auto started = std::chrono::steady_clock::now();
    const Reply reply = send(port, "GET", "/?token=real&exp=7");
    const auto answered_after = std::chrono::steady_clock::now() - started;
    const std::string received = outcome((*server)->receive());
    // done is set only after receive(), so the tricklers keep their connections busy until the
    // callback is through. Each loop sees the flag within one 300 ms sleep.
    done = true;
    for (auto& trickler : tricklers) trickler.join();
    EXPECT_EQ(reply.status, 200);
    EXPECT_LT(answered_after, 3s);
    EXPECT_EQ(received, "token real exp 7");
}

// Header lines that one reader would take apart differently from another
// are refused rather than read one way (RFC 9112 5.1, RFC 9110 5.5), and an
// HTTP/1.1 request names one host (RFC 9112 3.2).
TEST(CallbackServer, HeadsThatReadDifferentlyElsewhereAreRefused) {
    // The request line is shared; the rows differ in the header lines after it.
    const std::string line = "GET /?token=t&exp=5 HTTP/1.1\r\n";
    constexpr const char* k_400 = "HTTP/1.1 400 Bad Request";
    constexpr const char* k_token = "token t exp 5";
    // A blank or tab in the wrong place, a NUL, a missing or repeated Host in HTTP/1.1, a bare LF
    // or a folded line each get 400 and leave the login waiting. An empty Host, and HTTP/1.0
    // without any Host, are accepted.
    const RawCase cases[] = {
        {"space before the colon", line + "Host: x\r\nOrigin : http://evil.example\r\n\r\n", k_400, k_timeout},
        {"tab before the colon", line + "Host: x\r\nOrigin\t: http://evil.example\r\n\r\n", k_400, k_timeout},
        {"space before the name", line + "Host: x\r\n Origin: http://evil.example\r\n\r\n", k_400, k_timeout},
        {"space before the colon of an empty field", line + "Host: x\r\nOrigin :\r\n\r\n", k_400, k_timeout},
        {"NUL in a value", line + "Host: x\r\nX-Note: a\0b\r\n\r\n"s, k_400, k_timeout},
        {"NUL in the origin", line + "Host: x\r\nOrigin: http://localhost:3000\0\r\n\r\n"s, k_400, k_timeout},
        {"NUL in a name", line + "Host: x\r\nX\0Note: b\r\n\r\n"s, k_400, k_timeout},
        {"HTTP/1.1 without Host", line + "\r\n", k_400, k_timeout},
        {"two Host lines", line + "Host: x\r\nhost: y\r\n\r\n", k_400, k_timeout},
        {"empty Host", line + "Host:\r\n\r\n", "HTTP/1.1 200 OK", k_token},
        {"HTTP/1.0 without Host", "GET /?token=t&exp=5 HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", k_token},
        // A line ended by a bare LF is refused at once (RFC 9112 2.2), not
        // read past: an origin sent so is never overlooked.
        {"bare LF after the origin", line + "Host: x\r\nOrigin: http://evil.example\n\r\n", k_400, k_timeout},
        {"bare LF after another line", line + "Host: x\r\nX-Note: a\nOrigin: http://evil.example\r\n\r\n", k_400,
         k_timeout},
        {"bare LF after the host", line + "Host: x\n\r\n", k_400, k_timeout},
        {"bare LF ending the head", line + "Host: x\r\n\n", k_400, k_timeout},
        {"bare LF throughout", "GET /?token=t&exp=5 HTTP/1.1\r\nHost: x\nX-Note: a\n\n", k_400, k_timeout},
        // A folded line is refused (RFC 9112 5.2), not read as part of the
        // line before or dropped.
        {"folded origin", line + "Host: x\r\nOrigin: http://localhost:3000\r\n .evil.example\r\n\r\n", k_400,
         k_timeout},
        {"folded with a tab", line + "Host: x\r\nX-Note: a\r\n\tb\r\n\r\n", k_400, k_timeout},
        {"white space before the first line", line + " \r\nHost: x\r\n\r\n", k_400, k_timeout},
        {"admitted origin", line + "Host: x\r\nOrigin: http://localhost:3000\r\n\r\n", "HTTP/1.1 200 OK", k_token},
        {"foreign origin", line + "Host: x\r\nOrigin: http://evil.example\r\n\r\n", "HTTP/1.1 403 Forbidden",
         k_timeout},
    };
    expect_raw_answers(cases);
}

// A head that HTTP refuses (RFC 9112) is answered without reaching the
// handler, so no token it names is kept; one that HTTP reads as 1.1 is read.
TEST(CallbackServer, HeadsThatHttpRefusesDeliverNoToken) {
    // Each row has a valid Host line, unless Host is what it tests.
    const std::string host = "Host: 127.0.0.1\r\n";
    constexpr const char* k_400 = "HTTP/1.1 400 Bad Request";
    // HTTP/1.x with any minor digit is read as 1.1, while 2.0 and 0.9 are refused. A
    // Transfer-Encoding that ends in chunked but names an unknown coding gets 501. One that does
    // not end in chunked gets 400.
    const RawCase cases[] = {
        {"two spaces after the method", "GET  /?token=t&exp=5 HTTP/1.1\r\n" + host + "\r\n", k_400, k_timeout},
        {"tab in the token", "GET /?token=t\tk&exp=5 HTTP/1.1\r\n" + host + "\r\n", k_400, k_timeout},
        {"control byte in the token", "GET /?token=t\x01k&exp=5 HTTP/1.1\r\n" + host + "\r\n", k_400, k_timeout},
        {"DEL in the token", "GET /?token=t\x7Fk&exp=5 HTTP/1.1\r\n" + host + "\r\n", k_400, k_timeout},
        {"UTF-8 in the token", "GET /?token=t\xC3\xA9k&exp=5 HTTP/1.1\r\n" + host + "\r\n", k_400, k_timeout},
        {"bare CR in a header", "GET /?token=t&exp=5 HTTP/1.1\r\n" + host + "X-Note: a\rb\r\n\r\n", k_400, k_timeout},
        {"header line without a colon", "GET /?token=t&exp=5 HTTP/1.1\r\n" + host + "X-Note\r\n\r\n", k_400, k_timeout},
        {"header name that is no token", "GET /?token=t&exp=5 HTTP/1.1\r\n" + host + "X/Note: a\r\n\r\n", k_400,
         k_timeout},
        {"host that is no host", "GET /?token=t&exp=5 HTTP/1.1\r\nHost: a b\r\n\r\n", k_400, k_timeout},
        {"invalid length", "GET /?token=t&exp=5 HTTP/1.1\r\n" + host + "Content-Length: 1x\r\n\r\n", k_400, k_timeout},
        {"final transfer coding not chunked",
         "GET /?token=t&exp=5 HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\n\r\n", k_400, k_timeout},
        {"unknown transfer coding",
         "GET /?token=t&exp=5 HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip, chunked\r\n\r\n",
         "HTTP/1.1 501 Not Implemented", k_timeout},
        {"HTTP/1.2", "GET /?token=t&exp=5 HTTP/1.2\r\n" + host + "\r\n", "HTTP/1.1 200 OK", "token t exp 5"},
        {"HTTP/1.9", "GET /?token=t&exp=5 HTTP/1.9\r\n" + host + "\r\n", "HTTP/1.1 200 OK", "token t exp 5"},
        {"HTTP/2.0", "GET /?token=t&exp=5 HTTP/2.0\r\n" + host + "\r\n", k_400, k_timeout},
        {"HTTP/0.9", "GET /?token=t&exp=5 HTTP/0.9\r\n" + host + "\r\n", k_400, k_timeout},
    };
    expect_raw_answers(cases);
}

// Any token is a method (RFC 9110 9.1): on the callback's path another
// method than GET is answered 405 with its text. A target in absolute form
// names the path and query in it (RFC 9112 3.2.2).
TEST(CallbackServer, AnyMethodAndTheAbsoluteFormAreRead) {
    constexpr const char* k_405_body = "HTTP method not allowed";
    struct Case {
        const char* name;
        std::string request_line;  // "{port}" stands for the server's port
        const char* status_line;
        const char* body;
        const char* outcome;
    };
    // Any token method reaches routing. On the callback path it gets 405 with a text body and
    // elsewhere 404, while a method containing a non-token character gets 400. In absolute form,
    // http in either case routes by its path and query, and a target with no path reads as "/". An
    // https target is answered 404.
    const Case cases[] = {
        {"unknown method", "FOO / HTTP/1.1", "HTTP/1.1 405 Method Not Allowed", k_405_body, k_timeout},
        {"unknown method with a callback", "FOO /?token=t&exp=5 HTTP/1.1", "HTTP/1.1 405 Method Not Allowed",
         k_405_body, k_timeout},
        {"PUT", "PUT /?token=t&exp=5 HTTP/1.1", "HTTP/1.1 405 Method Not Allowed", k_405_body, k_timeout},
        {"method in lower case", "get /?token=t&exp=5 HTTP/1.1", "HTTP/1.1 405 Method Not Allowed", k_405_body,
         k_timeout},
        {"method of token marks", "M-SEARCH! / HTTP/1.1", "HTTP/1.1 405 Method Not Allowed", k_405_body, k_timeout},
        {"unknown method, other path", "FOO /x HTTP/1.1", "HTTP/1.1 404 Not Found", "", k_timeout},
        {"method that is no token", "G@T /?token=t&exp=5 HTTP/1.1", "HTTP/1.1 400 Bad Request", "", k_timeout},
        {"absolute form", "GET http://127.0.0.1:{port}/?token=t&exp=5 HTTP/1.1", "HTTP/1.1 200 OK", "",
         "token t exp 5"},
        {"absolute form, scheme in capitals", "GET HTTP://127.0.0.1:{port}/?token=t&exp=5 HTTP/1.1", "HTTP/1.1 200 OK",
         "", "token t exp 5"},
        {"absolute form without a path", "GET http://127.0.0.1:{port}?token=t&exp=5 HTTP/1.1", "HTTP/1.1 200 OK", "",
         "token t exp 5"},
        {"absolute form without a query", "GET http://127.0.0.1:{port} HTTP/1.1", "HTTP/1.1 400 Bad Request", "",
         "no token provided in request"},
        {"absolute form, other path", "GET http://127.0.0.1:{port}/favicon.ico HTTP/1.1", "HTTP/1.1 404 Not Found", "",
         k_timeout},
        {"absolute form, other method", "POST http://localhost:{port}/?token=t&exp=5 HTTP/1.1",
         "HTTP/1.1 405 Method Not Allowed", k_405_body, k_timeout},
        {"absolute form of another scheme", "GET https://127.0.0.1:{port}/?token=t&exp=5 HTTP/1.1",
         "HTTP/1.1 404 Not Found", "", k_timeout},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = BrowserLoginCallbackServer::start(admitted_origins(), 300ms);
        ASSERT_TRUE(server) << server.error().display();
        std::string request = c.request_line;
        // Only the first {port} is replaced; no row has more than one.
        if (const auto at = request.find("{port}"); at != std::string::npos) {
            request.replace(at, 6, std::to_string((*server)->port()));
        }
        RawConnection connection((*server)->port());
        ASSERT_TRUE(connection.connected());
        // Connection: close makes the server end the connection after its reply, so until_closed
        // returns the whole response.
        ASSERT_TRUE(connection.send_all(request + "\r\nHost: x\r\nConnection: close\r\n\r\n"));
        const auto received = connection.until_closed();
        EXPECT_TRUE(received.closed);
        const auto head_end = received.bytes.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos) << received.bytes;
        EXPECT_EQ(received.bytes.substr(0, received.bytes.find("\r\n")), c.status_line);
        EXPECT_EQ(received.bytes.substr(head_end + 4), c.body);
        // A non-empty body must carry the plain-text UTF-8 content type.
        if (*c.body != '\0') {
            EXPECT_NE(received.bytes.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
        }
        EXPECT_EQ(outcome((*server)->receive()), c.outcome);
    }
}

// Requests sent back to back on one connection are answered one after
// another, as far as the head of each tells where the next one begins.
TEST(CallbackServer, RequestsSentBackToBackAreAnsweredInOrder) {
    const std::string icon = "GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string callback = "GET /?token=abc&exp=5 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    // This body is itself a request head, so it shows that a body of declared length is skipped
    // rather than read as a request.
    const std::string lookalike_body = "GET /?token=no&exp=1 HTTP/1.1\r\nHost: x\r\n\r\n";
    constexpr const char* k_400 = "HTTP/1.1 400 Bad Request";
    constexpr const char* k_404 = "HTTP/1.1 404 Not Found";
    constexpr const char* k_405 = "HTTP/1.1 405 Method Not Allowed";
    constexpr const char* k_token = "token abc exp 5";
    struct Case {
        const char* name;
        std::string requests;
        std::vector<std::string> status_lines;
        const char* outcome;
    };
    // Each row sends all its requests in one write. A body of known length is skipped and the next
    // request is read. A chunked body, conflicting or malformed lengths, bad transfer codings and
    // a malformed head each end the connection after one answer. At most five requests are
    // answered on one connection, so a callback sent sixth is never read.
    const Case cases[] = {
        {"page icon, then the callback", icon + callback, {k_404, "HTTP/1.1 200 OK"}, k_token},
        {"preflight, then the callback",
         "OPTIONS / HTTP/1.1\r\nHost: x\r\nOrigin: http://localhost:3000\r\nAccess-Control-Request-Method: "
         "GET\r\n\r\n" +
             callback,
         {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK"},
         k_token},
        {"a body is passed over, whatever it holds",
         "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(lookalike_body.size()) + "\r\n\r\n" +
             lookalike_body + callback,
         {k_404, "HTTP/1.1 200 OK"},
         k_token},
        {"a body of unknown end is the last request",
         "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + callback,
         {k_405},
         k_timeout},
        {"repeated lengths that agree",
         "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\ncontent-length: 3\r\n\r\nabc" + callback,
         {k_404, "HTTP/1.1 200 OK"},
         k_token},
        // A head that does not tell plainly where its body ends is refused,
        // and ends the connection (RFC 9112 6.3).
        {"repeated lengths that differ",
         "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabc" + callback,
         {k_400},
         k_timeout},
        {"a signed length",
         "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: +3\r\n\r\nabc" + callback,
         {k_400},
         k_timeout},
        {"a length past 64 bits",
         "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 18446744073709551616\r\n\r\nabc" + callback,
         {k_400},
         k_timeout},
        {"an unknown transfer coding",
         "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: br, chunked\r\n\r\nabc" + callback,
         {"HTTP/1.1 501 Not Implemented"},
         k_timeout},
        {"a final transfer coding that is not chunked",
         "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n" + callback,
         {k_400},
         k_timeout},
        {"chunked twice",
         "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n" + callback,
         {k_400},
         k_timeout},
        {"a malformed head takes what came with it", "BAD\r\n\r\n" + callback, {"HTTP/1.1 400 Bad Request"}, k_timeout},
        {"five requests at most",
         icon + icon + icon + icon + icon + callback,
         {k_404, k_404, k_404, k_404, k_404},
         k_timeout},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawExchange exchange(c.requests, 300ms);
        ASSERT_TRUE(exchange.sent);
        const auto received = exchange.connection.until_closed();
        EXPECT_TRUE(received.closed);
        // status_lines picks each reply's first line out of everything received before the close.
        EXPECT_EQ(status_lines(received.bytes), c.status_lines);
        EXPECT_EQ(outcome(exchange.server->receive()), c.outcome);
    }
}

// A connection accepted before the login ended may bring its request only
// afterwards (a browser's spare or kept-alive connection): it is answered
// as the login's end decides, and that answer is its last. The wind-down
// that allows this is bounded.
TEST(CallbackServer, ConnectionsAcceptedBeforeTheEndAreAnsweredAfterIt) {
    const std::string icon = "GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string late = "GET /?token=late&exp=9 HTTP/1.1\r\nHost: x\r\n\r\n";
    struct Case {
        const char* name;
        std::string before;  // sent, and answered, before the login ends
        std::string after;
        const char* status_line;
    };
    // Each late request gets exactly one answer, as the login's end decides: a valid callback gets
    // 500, an invalid one 400 and another path 404. That holds even for a head split across the
    // end.
    const Case cases[] = {
        {"spare connection, valid callback", "", late, "HTTP/1.1 500 Internal Server Error"},
        {"spare connection, invalid callback", "", "GET /?token=late HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"spare connection, another path", "", icon, "HTTP/1.1 404 Not Found"},
        {"kept-alive connection, valid callback", icon, late, "HTTP/1.1 500 Internal Server Error"},
        {"half a head, then the rest", "GET /?token=late&exp=9 HTTP/1.1\r\n", "Host: x\r\n\r\n",
         "HTTP/1.1 500 Internal Server Error"},
    };
    ServerEvents events;
    auto server = BrowserLoginCallbackServer::start(admitted_origins(), 10s, events.observer());
    ASSERT_TRUE(server);
    const auto port = (*server)->port();
    std::vector<std::unique_ptr<RawConnection>> connections;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        connections.push_back(std::make_unique<RawConnection>(port));
        ASSERT_TRUE(connections.back()->connected());
        ASSERT_TRUE(connections.back()->send_all(c.before));
        // A before part that is a whole head, the kept-alive row's icon request, is answered 404
        // now. An empty or half head gets nothing yet.
        if (c.before.ends_with("\r\n\r\n")) {
            EXPECT_EQ(connections.back()->status_line(), "HTTP/1.1 404 Not Found");
        }
    }
    RawConnection silent(port);
    // The silent connection is counted too, so every connection is accepted before the login ends.
    ASSERT_TRUE(events.wait_for(HttpServerEvent::Accepted, connections.size() + 1));

    EXPECT_EQ(send(port, "GET", "/?token=first&exp=1").status, 200);
    EXPECT_EQ(outcome((*server)->receive()), "token first exp 1");
    // The port closes with the login, yet the connections accepted earlier stay open for the
    // wind-down.
    EXPECT_FALSE(accepts_connections(AF_INET, port));
    for (std::size_t i = 0; i < connections.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_TRUE(connections[i]->send_all(cases[i].after));
        const auto received = connections[i]->until_closed();
        EXPECT_EQ(status_lines(received.bytes), std::vector<std::string>{cases[i].status_line});
        // Each late answer carries Connection: close, and the server then closes the connection,
        // so that answer is its last.
        EXPECT_NE(received.bytes.find("\r\nConnection: close\r\n"), std::string::npos) << received.bytes;
        EXPECT_TRUE(received.closed);
    }
    // A connection that never asks is closed once the wind-down is over.
    const auto never_asked = silent.until_closed(3s);
    EXPECT_TRUE(never_asked.closed);
    EXPECT_EQ(never_asked.bytes, "");
    // The serving thread reports Finished within three seconds, once the wind-down is over.
    EXPECT_TRUE(events.wait_for(HttpServerEvent::Finished, 1, 3s));
}

// Connections from a local process that each deliver a head a byte at a
// time, thousands of them, reconnecting whenever they are dropped.
class TricklingFlood {
public:
    // All connections are opened in the constructor before the sending thread starts. From then on
    // that thread alone uses them, replacing any whose send fails.
    TricklingFlood(std::uint16_t port, std::size_t count) : m_port(port) {
        for (std::size_t i = 0; i < count; ++i) m_connections.push_back(std::make_unique<RawConnection>(port));
        m_thread = std::thread([this] { trickle(); });
    }
    TricklingFlood(const TricklingFlood&) = delete;
    TricklingFlood& operator=(const TricklingFlood&) = delete;
    // m_done is set under the mutex so the wait in trickle() cannot miss it. The notify cuts the
    // 300 ms pause short before the join.
    ~TricklingFlood() {
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }

private:
    void trickle() {
        const std::string head = "GET /?token=flood&exp=1 HTTP/1.1\r\nX-Slow: 1\r\n";
        // Round r sends byte r modulo the head's length on every connection, so each one cycles
        // through a head that has no blank line and never finishes it.
        for (std::size_t round = 0;; ++round) {
            for (auto& connection : m_connections) {
                if (!connection->send_all(head.substr(round % head.size(), 1))) {
                    connection = std::make_unique<RawConnection>(m_port);
                }
            }
            // Paced, not ordered: a byte per connection every 300 ms.
            std::unique_lock lock(m_mutex);
            if (m_changed.wait_for(lock, 300ms, [&] { return m_done; })) return;
        }
    }

    std::uint16_t m_port;
    std::vector<std::unique_ptr<RawConnection>> m_connections;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_done = false;
    std::thread m_thread;
};

TEST(CallbackServer, AFloodOfSlowConnectionsDoesNotHoldUpTheCallback) {
    constexpr std::size_t k_flood = 3'000;
    // Each connection takes a descriptor on both ends.
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    // Both ends of every connection live in this process, so 3000 connections need 6000
    // descriptors, plus 512 spare for everything else the test opens.
    const rlim_t needed = 2 * k_flood + 512;
    if (files.rlim_cur < needed) {
        // A soft limit that is too low is raised toward the hard one. A hard limit below the need
        // skips the test.
        if (files.rlim_max < needed)
            GTEST_SKIP() << "needs " << needed << " open files, the limit is " << files.rlim_max;
        files.rlim_cur = needed;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    }
    ServerEvents events;
    auto server = BrowserLoginCallbackServer::start(admitted_origins(), 30s, events.observer());
    ASSERT_TRUE(server);
    const auto port = (*server)->port();
    TricklingFlood flood(port, k_flood);
    // Waiting until k_http_connection_limit connections are accepted puts the flood in place
    // before the real callback is sent.
    ASSERT_TRUE(events.wait_for(HttpServerEvent::Accepted, k_http_connection_limit));

    const auto started = std::chrono::steady_clock::now();
    const Reply reply = send(port, "GET", "/?token=real&exp=7");
    const auto answered_after = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(outcome((*server)->receive()), "token real exp 7");
    // Without room made for it, the callback waited behind the flood for
    // many seconds, or until the login gave up.
    EXPECT_LT(answered_after, 1s);
}

}  // namespace
}  // namespace orbo::auth
