#include "auth/browser_login_callback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <future>
#include <thread>

namespace orbo::auth {
namespace {

using namespace std::chrono_literals;

struct Reply {
    int status = 0;  // 0: no reply at all
    std::string body;
    std::string content_type;
    std::string allow_origin;   // "-" when absent
    std::string allow_methods;  // "-" when absent
};

Reply send(std::uint16_t port, const std::string& method, const std::string& target,
           const httplib::Headers& headers = {}) {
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

std::string outcome(const std::expected<TokenData, BrowserCallbackServerError>& received) {
    if (!received) return received.error().display();
    return "token " + received->token + " exp " + std::to_string(received->exp);
}

constexpr const char* k_dashboard = "https://app.corvane.cloud";
constexpr const char* k_local_dashboard = "http://localhost:3000";
constexpr const char* k_timeout = "timeout waiting for token: deadline has elapsed";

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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = BrowserLoginCallbackServer::start(200ms);
        ASSERT_TRUE(server) << server.error().display();
        const Reply reply = send((*server)->port(), c.method, c.target, c.headers);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        if (!reply.body.empty()) {
            EXPECT_EQ(reply.content_type, "text/plain; charset=utf-8");
        }
        EXPECT_EQ(reply.allow_origin, c.allow_origin);
        EXPECT_EQ(reply.allow_methods, c.allow_methods);
        EXPECT_EQ(outcome((*server)->receive()), c.outcome);
    }
}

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
        {"/?token=t&exp=+12", 400, "no token provided in request"},
        {"/?token=t&exp=18446744073709551616", 400, "no token provided in request"},
        {"/?token=t&exp=-1", 400, "no token provided in request"},
        {"/?token=t&exp=", 400, "no token provided in request"},
        {"/?token=t", 400, "no token provided in request"},
        {"/?exp=1", 400, "no token provided in request"},
        {"/", 400, "no token provided in request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto server = BrowserLoginCallbackServer::start(2s);
        ASSERT_TRUE(server);
        EXPECT_EQ(send((*server)->port(), "GET", c.target).status, c.status);
        EXPECT_EQ(outcome((*server)->receive()), c.outcome);
    }
}

TEST(CallbackServer, ExpiryText) {
    const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
        {"0", 0},   {"+7", 7},           {"0042", 42},          {"18446744073709551615", UINT64_MAX},
        {"", {}},   {"+", {}},           {"-1", {}},            {" 1", {}},
        {"1 ", {}}, {"1e3", {}},         {"18446744073709551616", {}}, {"99999999999999999999", {}},
        {"++1", {}}, {"\xef\xbc\x91", {}},
    };
    for (const auto& [text, value] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_expiry(text), value);
    }
}

TEST(CallbackServer, QueryDecoding) {
    using Map = std::map<std::string, std::string>;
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

TEST(CallbackServer, OnlyTheFirstCallbackCounts) {
    auto server = BrowserLoginCallbackServer::start(2s);
    ASSERT_TRUE(server);
    EXPECT_EQ(send((*server)->port(), "GET", "/?token=").status, 400);
    auto received = (*server)->receive();
    ASSERT_FALSE(received);
    EXPECT_EQ(received.error().kind(), BrowserCallbackServerError::Kind::NoTokenProvided);
    EXPECT_EQ(received.error().debug(), "NoTokenProvided");
}

TEST(CallbackServer, LateSendersFindTheLoginGone) {
    auto server = BrowserLoginCallbackServer::start(5s);
    ASSERT_TRUE(server);
    const auto port = (*server)->port();
    EXPECT_EQ(send(port, "GET", "/?token=first&exp=1").status, 200);
    // The channel holds one message: these two wait for room until the login
    // has taken the first one and gone.
    auto valid = std::async(std::launch::async, [&] { return send(port, "GET", "/?token=second&exp=2").status; });
    auto invalid = std::async(std::launch::async, [&] { return send(port, "GET", "/?token=third").status; });
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(outcome((*server)->receive()), "token first exp 1");
    EXPECT_EQ(valid.get(), 500);
    EXPECT_EQ(invalid.get(), 400);
}

TEST(CallbackServer, TimesOutAndClosesThePort) {
    auto server = BrowserLoginCallbackServer::start(300ms);
    ASSERT_TRUE(server);
    const auto port = (*server)->port();
    EXPECT_TRUE(accepts_connections(AF_INET, port));
    EXPECT_FALSE(accepts_connections(AF_INET6, port));
    const auto started = std::chrono::steady_clock::now();
    auto received = (*server)->receive();
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(received);
    EXPECT_EQ(received.error().display(), k_timeout);
    EXPECT_EQ(received.error().to_error().causes(), std::vector<std::string>{"deadline has elapsed"});
    EXPECT_GE(waited, 300ms);
    EXPECT_LT(waited, 1s);
    EXPECT_FALSE(accepts_connections(AF_INET, port));
}

TEST(CallbackServer, StopsPromptlyWithIdleConnectionsOpen) {
    auto server = BrowserLoginCallbackServer::start(200ms);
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
    EXPECT_LT(waited, 700ms);
    ::close(idle);
}

TEST(CallbackServer, CancellingEndsTheWait) {
    auto server = BrowserLoginCallbackServer::start(10s);
    ASSERT_TRUE(server);
    util::CancelToken cancel;
    std::thread canceller([&] {
        std::this_thread::sleep_for(150ms);
        cancel.cancel();
    });
    const auto started = std::chrono::steady_clock::now();
    auto received = (*server)->receive(cancel);
    canceller.join();
    EXPECT_EQ(outcome(received), "Operation cancelled");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

}  // namespace
}  // namespace orbo::auth
