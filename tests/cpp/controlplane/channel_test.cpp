/*
 * Checks parse_uri and get_channel: how URLs split into scheme, host, port and authority, the
 * error chains for channels that cannot be created or connected, when the per-URL channel registry
 * hands back a channel and when it replaces it, and how trust roots and proxy variables in the
 * environment steer the connection. Local peers stand in for the network: RefusedPort is a bound
 * loopback port that never listens, QuietProxy a loopback listener that opens a tunnel to one
 * CONNECT target only, and FakeGrpcServer a working server. Environment changes go through
 * ScopedEnv, so each variable applies only to the get_channel calls inside its scope. get_channel
 * keeps one channel per URL text for the process, so several tests compare handles to tell a
 * reused channel from a new one.
 */
#include "controlplane/channel.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <grpcpp/channel.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <string_view>
#include <thread>
#include <vector>

#include "controlplane/uri.hpp"
#include "support/canceller.hpp"
#include "support/fake_grpc_server.hpp"
#include "support/silence_settings.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

namespace orbo::controlplane {
namespace {

using testing::FakeGrpcServer;
using testing::ScopedEnv;
using testing::ScratchDir;

// A port that refuses connections: bound, never listening.
class RefusedPort {
public:
    // Binds to port 0 on loopback so the kernel picks a free port, then reads it back with
    // getsockname; without listen, connections to it are refused, and the open socket keeps the
    // port from going to another socket until destruction.
    RefusedPort() {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        // sin_port is in network byte order; ntohs gives the number that goes into URLs.
        m_port = ntohs(address.sin_port);
    }
    ~RefusedPort() { ::close(m_fd); }
    [[nodiscard]] int port() const { return m_port; }

private:
    // The bound socket, owned by this object and closed by the destructor.
    int m_fd = -1;
    int m_port = 0;
};

// Asks for a channel to `url` where nothing answers: it must fail promptly
// with the connection failure's chain; returns that error.
util::Error expect_prompt_connection_failure(const std::string& url) {
    // Start time for the 5 s bound: an endpoint where nothing answers must fail well before any
    // long connection deadline.
    const auto started = std::chrono::steady_clock::now();
    auto channel = get_channel(url);
    EXPECT_FALSE(channel);
    // Returning here keeps the error() calls below from running on a successful result.
    if (channel) return util::Error("connected");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(channel.error().message(), "Failed to connect to endpoint " + url);
    // The chain is the message plus exactly two causes: the generic "transport error", then the
    // transport's own reason, which callers inspect.
    EXPECT_EQ(channel.error().causes().size(), 2u);
    // The emptiness guard makes a chain without causes fail the comparison instead of indexing
    // past the end.
    EXPECT_EQ(channel.error().causes().empty() ? "" : channel.error().causes()[0], "transport error");
    return channel.error();
}

// The authority is the host plus the port text as written, so "0443" stays in it while port parses
// to 443; userinfo, path and query are dropped; brackets stay on an IPv6 host; a colon with no
// digits gives no port; text without "://" gets an empty scheme, and a bare path an empty host.
TEST(Uri, ParsesTheForms) {
    struct Case {
        const char* text;
        const char* scheme;
        const char* host;
        // nullopt where the text names no port, including "host:" with nothing after the colon.
        std::optional<std::uint16_t> port;
        const char* authority;
    };
    const Case cases[] = {
        {"http://localhost:50051", "http", "localhost", 50051, "localhost:50051"},
        {"https://api.corvane.cloud", "https", "api.corvane.cloud", std::nullopt, "api.corvane.cloud"},
        {"https://API.corvane.cloud:0443/", "https", "API.corvane.cloud", 443, "API.corvane.cloud:0443"},
        {"https://user:pw@example.com:8443/path?q=1", "https", "example.com", 8443, "example.com:8443"},
        {"http://[::1]:50051", "http", "[::1]", 50051, "[::1]:50051"},
        {"http://127.0.0.1:/", "http", "127.0.0.1", std::nullopt, "127.0.0.1"},
        {"localhost:50051", "", "localhost", 50051, "localhost:50051"},
        {"/only/a/path", "", "", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto uri = parse_uri(c.text);
        ASSERT_TRUE(uri) << uri.error();
        EXPECT_EQ(uri->scheme, c.scheme);
        EXPECT_EQ(uri->host, c.host);
        EXPECT_EQ(uri->port, c.port);
        EXPECT_EQ(uri->authority, c.authority);
    }
}

// The reason is compared verbatim with parse_uri's error: a 65535-character input hits the length
// limit, a space and a non-ASCII letter both count as invalid characters, a non-numeric port and
// one above 65535 both give "invalid port", and an unclosed bracket or a second colon give
// "invalid authority".
TEST(Uri, RejectsWithTheParsersReason) {
    const std::pair<std::string, const char*> cases[] = {
        {"", "empty string"},
        {std::string(65535, 'a'), "uri too long"},
        {"http://local host:1", "invalid uri character"},
        {"http://héllo", "invalid uri character"},
        {"1http://x", "invalid scheme"},
        {"http://", "invalid format"},
        {"http://host:port", "invalid port"},
        {"http://host:70000", "invalid port"},
        {"http://[::1", "invalid authority"},
        {"http://a:1:2", "invalid authority"},
    };
    for (const auto& [text, reason] : cases) {
        // Only the first 40 characters go into the trace so the long case does not flood the
        // output.
        SCOPED_TRACE(text.substr(0, 40));
        auto uri = parse_uri(text);
        ASSERT_FALSE(uri);
        EXPECT_EQ(uri.error(), reason);
    }
}

TEST(Channel, CreationErrors) {
    struct Case {
        std::string url;
        std::vector<std::string> chain;
    };
    const Case cases[] = {
        {"", {"Failed to create channel at path ", "empty string"}},
        {"http://bad host:1", {"Failed to create channel at path http://bad host:1", "invalid uri character"}},
        {"/only/a/path", {"transport error", "invalid URI"}},
        {"http://exa!mple.com:1", {"transport error", "invalid dns name"}},
        {"http://api.corvane.cloud",
         {"Failed to create channel at path http://api.corvane.cloud",
          "refusing to send credentials in cleartext to api.corvane.cloud: use https, or http with a loopback host "
          "(localhost, 127.0.0.0/8, ::1)"}},
        {"grpc://localhost:1",
         {"Failed to create channel at path grpc://localhost:1",
          "refusing to send credentials in cleartext to localhost: use https, or http with a loopback host "
          "(localhost, 127.0.0.0/8, ::1)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto channel = get_channel(c.url);
        ASSERT_FALSE(channel);
        EXPECT_EQ(channel.error().chain(), c.chain);
    }
}

// The refused port fails fast, and the second cause carries the transport's text with the address
// and "Connection refused".
TEST(Channel, RefusedPortFailsPromptly) {
    RefusedPort refused;
    const std::string url = "http://127.0.0.1:" + std::to_string(refused.port());
    const util::Error error = expect_prompt_connection_failure(url);
    ASSERT_EQ(error.causes().size(), 2u);
    EXPECT_EQ(error.causes()[1], "failed to connect to all addresses; last error: UNKNOWN: ipv4:127.0.0.1:" +
                                     std::to_string(refused.port()) +
                                     ": Failed to connect to remote host: Connection refused");
}

// Both the numeric loopback address and the name localhost connect over plain http, and the
// channel is already READY when get_channel returns.
TEST(Channel, ConnectsInCleartextToLoopback) {
    FakeGrpcServer server;
    // Cleartext needs no trust store, so an empty one is no obstacle.
    ScopedEnv file("SSL_CERT_FILE", "/nonexistent/ca.pem");
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        auto channel = get_channel("http://" + host + ":" + std::to_string(server.port()));
        ASSERT_TRUE(channel) << channel.error().report();
        EXPECT_EQ(channel->handle()->GetState(false), GRPC_CHANNEL_READY);
    }
}

// The same URL text gives back the same grpc::Channel, while another spelling of the same port
// gets its own, so the registry keys on the URL text rather than the endpoint it resolves to.
TEST(Channel, OneChannelPerUrlAndProcess) {
    FakeGrpcServer server;
    const std::string url = server.url();
    auto first = get_channel(url);
    auto again = get_channel(url);
    auto by_name = get_channel("http://localhost:" + std::to_string(server.port()));
    ASSERT_TRUE(first && again && by_name);
    EXPECT_EQ(first->handle(), again->handle());
    EXPECT_NE(first->handle(), by_name->handle());
}

// The channel is registered while the server runs; leaving the block destroys the server, and only
// the shared handle outlives it.
TEST(Channel, ASharedChannelWhoseServerWentAwayFailsAsAFirstOneWould) {
    std::string url;
    std::shared_ptr<grpc::Channel> shared;
    {
        FakeGrpcServer server;
        url = server.url();
        auto first = get_channel(url);
        ASSERT_TRUE(first);
        shared = first->handle();
    }
    // The library learns of the closed connection on its own threads; once it
    // has, the shared channel must not be handed out as if it were up.
    const auto noticed_by = std::chrono::system_clock::now() + std::chrono::seconds(5);
    while (shared->GetState(false) == GRPC_CHANNEL_READY &&
           shared->WaitForStateChange(GRPC_CHANNEL_READY, noticed_by)) {}
    ASSERT_NE(shared->GetState(false), GRPC_CHANNEL_READY);
    // The stale registered channel must not be handed back: get_channel has to fail promptly with
    // the same chain a first attempt gets.
    expect_prompt_connection_failure(url);
}

// A registered channel is handed out again while its connection may be
// trusted; otherwise the next caller gets a new one, connected anew.
TEST(Channel, AConnectionNotToBeTrustedIsReplaced) {
    using std::chrono::milliseconds;
    using std::chrono::minutes;
    using std::chrono::seconds;
    struct Case {
        const char* name;
        // Records calls on the first channel's ConnectionUse, stamped relative to a now read just
        // before, so each case sits at a known distance from the next get_channel.
        std::function<void(ConnectionUse&, milliseconds now)> history;
        bool replaced;
    };
    const Case cases[] = {
        {"just used",
         [](ConnectionUse& use, milliseconds now) {
             use.call_started(now);
             use.call_ended(now, CallEnd::Answered);
         },
         false},
        {"last used a second within the idle limit",
         [](ConnectionUse& use, milliseconds now) {
             // The call ends one second inside the limit; that margin covers the short time until
             // the next get_channel reads the clock.
             use.call_started(now - ConnectionUse::k_idle_limit);
             use.call_ended(now - ConnectionUse::k_idle_limit + seconds(1), CallEnd::Answered);
         },
         false},
        {"last used a second beyond the idle limit",
         [](ConnectionUse& use, milliseconds now) {
             // The call ends one second past the limit, so by the next get_channel the connection
             // has been idle for longer than the limit.
             use.call_started(now - ConnectionUse::k_idle_limit - seconds(2));
             use.call_ended(now - ConnectionUse::k_idle_limit - seconds(1), CallEnd::Answered);
         },
         true},
        {"a call in flight for ten minutes",
         [](ConnectionUse& use, milliseconds now) { use.call_started(now - minutes(10)); }, false},
        {"a call lost the connection",
         [](ConnectionUse& use, milliseconds now) {
             use.call_started(now);
             use.call_ended(now, CallEnd::ConnectionLost);
         },
         true},
        {"its caller cancelled a call",
         [](ConnectionUse& use, milliseconds now) {
             use.call_started(now);
             use.call_ended(now, CallEnd::Cancelled);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeGrpcServer server;
        auto first = get_channel(server.url());
        ASSERT_TRUE(first) << first.error().report();
        ASSERT_TRUE(first->use());
        c.history(*first->use(), connection_clock_now());
        auto next = get_channel(server.url());
        ASSERT_TRUE(next) << next.error().report();
        // Replaced exactly when the handle differs from the first one.
        EXPECT_EQ(next->handle() != first->handle(), c.replaced);
        // Either way the channel handed out is connected: a replacement connects before it is
        // returned.
        EXPECT_EQ(next->handle()->GetState(false), GRPC_CHANNEL_READY);
    }
}

TEST(Channel, ItsConnectionFindsOutASilentLoss) {
    FakeGrpcServer server;
    auto channel = get_channel(server.url());
    ASSERT_TRUE(channel) << channel.error().report();
    // Exactly one socket reaches the server, which shows the channel's single connection is the
    // one whose settings are checked.
    const auto sockets = testing::sockets_connected_to(server.port());
    ASSERT_EQ(sockets.size(), 1u);
    EXPECT_EQ(testing::silence_settings_of(sockets[0]), testing::SilenceSettings::expected());
}

TEST(Channel, LoopbackCleartextNeverGoesThroughAProxy) {
    FakeGrpcServer server;
    // A proxy that would see the bearer token in the clear; it does not even listen.
    ScopedEnv grpc_proxy("grpc_proxy", "http://127.0.0.1:1");
    // Both proxy variables point to port 1 on loopback, where nothing listens, and no_proxy is
    // cleared so no exception applies; READY therefore means the connection bypassed the proxy.
    ScopedEnv http_proxy("http_proxy", "http://127.0.0.1:1");
    ScopedEnv no_proxy("no_proxy", nullptr);
    auto channel = get_channel("http://localhost:" + std::to_string(server.port()));
    ASSERT_TRUE(channel) << channel.error().report();
    EXPECT_EQ(channel->handle()->GetState(false), GRPC_CHANNEL_READY);
}

// Trust roots come from SSL_CERT_FILE or SSL_CERT_DIR: a good file works even after a malformed
// block, a directory alone works, a file with another authority's CA fails only at connection, and
// a file with no certificate fails with a chain naming the variable and the path.
TEST(Channel, TrustsTheCertificatesOfSslCertFile) {
    const auto pki = testing::make_test_pki();
    const auto other = testing::make_test_pki();
    FakeGrpcServer server(testing::TlsIdentity{pki.server_certificate_pem, pki.server_private_key_pem});
    ScratchDir scratch;
    // A broken block ahead of the real one is skipped, not fatal.
    const auto good = scratch.write(
        "good.pem", "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n" + pki.ca_certificate_pem);
    const auto wrong = scratch.write("wrong.pem", other.ca_certificate_pem);
    const auto empty = scratch.write("empty.pem", "no certificates here\n");
    const std::string url = server.url();
    {
        ScopedEnv file("SSL_CERT_FILE", good.c_str());
        ScopedEnv dir("SSL_CERT_DIR", nullptr);
        auto channel = get_channel(url);
        ASSERT_TRUE(channel) << channel.error().report();
    }
    {
        ScopedEnv file("SSL_CERT_FILE", nullptr);
        ScopedEnv dir("SSL_CERT_DIR", (scratch.path() / "by-dir").c_str());
        // The certificate is written after the variable is set but before get_channel, so the
        // roots are read when the channel is requested.
        scratch.write("by-dir/ca.pem", pki.ca_certificate_pem);
        auto channel = get_channel(url);
        ASSERT_TRUE(channel) << channel.error().report();
    }
    {
        ScopedEnv file("SSL_CERT_FILE", wrong.c_str());
        ScopedEnv dir("SSL_CERT_DIR", nullptr);
        auto channel = get_channel(url);
        ASSERT_FALSE(channel);
        EXPECT_EQ(channel.error().message(), "Failed to connect to endpoint " + url);
        ASSERT_EQ(channel.error().causes().size(), 2u);
        EXPECT_EQ(channel.error().causes()[0], "transport error");
    }
    {
        ScopedEnv file("SSL_CERT_FILE", empty.c_str());
        ScopedEnv dir("SSL_CERT_DIR", nullptr);
        auto channel = get_channel(url);
        ASSERT_FALSE(channel);
        EXPECT_EQ(channel.error().chain(),
                  (std::vector<std::string>{"transport error", "no native certs found",
                                            "SSL_CERT_FILE names " + empty.string() + ", which holds no certificate"}));
    }
}

// A long-lived process follows its trust store: an authority added to the
// named bundle is trusted by the next operation, one taken out no longer is.
TEST(Channel, EachOperationReadsTheRootsAgain) {
    const auto pki = testing::make_test_pki();
    const auto other = testing::make_test_pki();
    FakeGrpcServer server(testing::TlsIdentity{pki.server_certificate_pem, pki.server_private_key_pem});
    ScratchDir scratch;
    const auto bundle = scratch.write("bundle.pem", other.ca_certificate_pem);
    ScopedEnv file("SSL_CERT_FILE", bundle.c_str());
    ScopedEnv dir("SSL_CERT_DIR", nullptr);
    const std::string url = server.url();
    // The same URL is asked for three times while the bundle changes in between; the third call
    // fails although a channel to that URL was just made, so the registry does not let a
    // connection outlive a root that was removed.
    ASSERT_FALSE(get_channel(url));
    scratch.write("bundle.pem", other.ca_certificate_pem + pki.ca_certificate_pem);
    auto trusted = get_channel(url);
    ASSERT_TRUE(trusted) << trusted.error().report();
    scratch.write("bundle.pem", other.ca_certificate_pem);
    auto distrusted = get_channel(url);
    ASSERT_FALSE(distrusted);
    EXPECT_EQ(distrusted.error().message(), "Failed to connect to endpoint " + url);
}

// The library's own reading of the proxy variables (lower case only, no
// "*") never decides: a channel to a host that the exceptions name connects
// directly, whatever the case of the variables.
TEST(Channel, HostsTheExceptionsNameAreReachedDirectly) {
    const auto pki = testing::make_test_pki();
    FakeGrpcServer server(testing::TlsIdentity{pki.server_certificate_pem, pki.server_private_key_pem});
    ScratchDir scratch;
    ScopedEnv file("SSL_CERT_FILE", scratch.write("ca.pem", pki.ca_certificate_pem).c_str());
    ScopedEnv dir("SSL_CERT_DIR", nullptr);
    // A proxy that nothing listens on: a channel that took it would fail.
    const RefusedPort proxy;
    const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
    struct Case {
        const char* name;
        const char* https_proxy;
        const char* https_proxy_upper;
        const char* no_proxy;
        const char* no_proxy_upper;
        std::string url;
    };
    const std::string by_address = "https://127.0.0.1:" + std::to_string(server.port());
    // The first case puts the proxy in lower-case https_proxy with the exception only in NO_PROXY,
    // the second uses "*" in no_proxy, and the third puts the proxy only in HTTPS_PROXY with a
    // CIDR network as the exception.
    const Case cases[] = {
        {"NO_PROXY", proxy_url.c_str(), nullptr, nullptr, "127.0.0.1", by_address},
        {"no_proxy=*", proxy_url.c_str(), nullptr, "*", nullptr, by_address},
        {"a network", nullptr, proxy_url.c_str(), "127.0.0.0/8", nullptr, by_address},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv lower("https_proxy", c.https_proxy);
        ScopedEnv upper("HTTPS_PROXY", c.https_proxy_upper);
        // grpc_proxy is cleared in every case so only the https variables are at play.
        ScopedEnv grpc_proxy("grpc_proxy", nullptr);
        ScopedEnv no_proxy("no_proxy", c.no_proxy);
        ScopedEnv no_proxy_upper("NO_PROXY", c.no_proxy_upper);
        auto channel = get_channel(c.url);
        ASSERT_TRUE(channel) << channel.error().report();
    }
    // And without the exception, the proxy is taken (and fails here).
    ScopedEnv upper("HTTPS_PROXY", proxy_url.c_str());
    ScopedEnv lower("https_proxy", nullptr);
    ScopedEnv no_proxy("no_proxy", nullptr);
    ScopedEnv no_proxy_upper("NO_PROXY", nullptr);
    ScopedEnv grpc_proxy("grpc_proxy", nullptr);
    EXPECT_FALSE(get_channel(by_address));
}

// A proxy that takes connections and reads their CONNECT heads: it opens a
// tunnel (answers 200) only to `tunnel_to`, behind which nothing answers,
// and answers nothing at all to other heads.
class QuietProxy {
public:
    // Binds port 0 on loopback, listens, and starts serve on its own thread. The std::atomic
    // member makes the class neither copyable nor movable, so the `this` the thread captured stays
    // the object's address.
    explicit QuietProxy(std::string tunnel_to) : m_tunnel_to(std::move(tunnel_to)) {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listener, 16);
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    // Stops and joins the thread before closing any descriptor, so serve never polls a closed one;
    // the thread sees m_stop within one 50 ms poll timeout.
    ~QuietProxy() {
        m_stop = true;
        m_thread.join();
        for (int fd : m_connections) ::close(fd);
        ::close(m_listener);
    }
    [[nodiscard]] int port() const { return m_port; }

private:
    // Polls the listener and every accepted connection, gathering each connection's bytes by
    // descriptor until the blank line that ends the head, then stops reading it. Only a head for
    // m_tunnel_to gets a 200; other connections stay open and silent until the destructor, so
    // their clients wait out their own deadline.
    void serve() {
        std::vector<pollfd> watched{{m_listener, POLLIN, 0}};
        std::map<int, std::string> heads;
        while (!m_stop) {
            // A timeout or poll error just loops round to check m_stop again.
            if (::poll(watched.data(), watched.size(), 50) <= 0) continue;
            if (watched[0].revents & POLLIN) {
                const int fd = ::accept(m_listener, nullptr, nullptr);
                // Accepted descriptors are kept for the destructor to close; until then the client
                // sees an open connection.
                m_connections.push_back(fd);
                watched.push_back({fd, POLLIN, 0});
            }
            for (auto& each : watched) {
                if (each.fd == m_listener || !(each.revents & POLLIN)) continue;
                char bytes[4096];
                const auto got = ::read(each.fd, bytes, sizeof bytes);
                if (got <= 0) {
                    // End of stream or a read error: the entry stays in the vector but is no
                    // longer polled for input.
                    each.events = 0;
                    continue;
                }
                std::string& head = heads[each.fd];
                head.append(bytes, static_cast<std::size_t>(got));
                // Once the head is whole, the tunnel's bytes are left unread.
                if (head.find("\r\n\r\n") == std::string::npos) continue;
                each.events = 0;
                // The head must start with "CONNECT" followed by the exact target and a space,
                // e.g. "CONNECT behind.example.com:443 HTTP/1.1"; any other target gets no reply
                // at all.
                if (head.starts_with("CONNECT " + m_tunnel_to + " ")) {
                    const std::string_view answer = "HTTP/1.1 200 Connection established\r\n\r\n";
                    (void)::write(each.fd, answer.data(), answer.size());
                }
            }
        }
    }

    std::string m_tunnel_to;
    int m_listener = -1;
    int m_port = 0;
    // Written by the destructor's thread and read by the serve thread, hence atomic.
    std::atomic<bool> m_stop{false};
    // Appended to only by the serve thread and read by the destructor after join.
    std::vector<int> m_connections;
    std::thread m_thread;
};

// A proxy that never answers the CONNECT is named in the reason, with the
// time it was given; a server silent behind a tunnel the proxy opened is
// not taken for the proxy.
TEST(Channel, AProxyThatNeverAnswersIsNamed) {
    const auto pki = testing::make_test_pki();
    ScratchDir scratch;
    ScopedEnv file("SSL_CERT_FILE", scratch.write("ca.pem", pki.ca_certificate_pem).c_str());
    ScopedEnv dir("SSL_CERT_DIR", nullptr);
    const QuietProxy proxy("behind.example.com:443");
    const std::string authority = "127.0.0.1:" + std::to_string(proxy.port());
    ScopedEnv lower("https_proxy", ("http://" + authority).c_str());
    ScopedEnv grpc_proxy("grpc_proxy", nullptr);
    ScopedEnv no_proxy("no_proxy", nullptr);
    ScopedEnv no_proxy_upper("NO_PROXY", nullptr);
    // The first host gets no answer to its CONNECT; the second gets a tunnel behind which nothing
    // answers, so it must fail in the TLS handshake rather than be blamed on the proxy.
    const std::vector<std::string> urls = {"https://quiet.example.com", "https://behind.example.com"};
    // Both wait out the library's connection deadline, side by side.
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::future<util::Result<Channel>>> connecting;
    for (const auto& url : urls) {
        // Both run at once so the test waits out one connection deadline instead of two; url is
        // captured by copy for the thread.
        connecting.push_back(std::async(std::launch::async, [url] { return get_channel(url); }));
    }
    std::vector<std::string> reasons;
    for (auto& each : connecting) {
        auto channel = each.get();
        ASSERT_FALSE(channel);
        ASSERT_EQ(channel.error().causes().size(), 2u) << channel.error().report();
        EXPECT_EQ(channel.error().causes()[0], "transport error");
        reasons.push_back(channel.error().causes()[1]);
    }
    const auto took = std::chrono::steady_clock::now() - started;
    // Over 19 s shows the 20 s deadline was waited out; under 40 s shows the two waits overlapped.
    EXPECT_GT(took, std::chrono::seconds(19));
    EXPECT_LT(took, std::chrono::seconds(40));
    EXPECT_EQ(reasons[0], "the proxy at " + authority + " that https_proxy names did not answer within 20 s");
    EXPECT_EQ(reasons[1].find("the proxy at"), std::string::npos) << reasons[1];
    EXPECT_NE(reasons[1].find("Handshake read failed"), std::string::npos) << reasons[1];
}

// gRPC's own variable names a proxy the control plane cannot speak to: the
// channel is refused rather than made around it.
TEST(Channel, AGrpcProxyThatIsNotHttpIsRefused) {
    const auto pki = testing::make_test_pki();
    ScratchDir scratch;
    ScopedEnv file("SSL_CERT_FILE", scratch.write("ca.pem", pki.ca_certificate_pem).c_str());
    const std::pair<const char*, const char*> cases[] = {
        {"socks5://alice:secret@g:1080", "socks5://g:1080"},
        {"socks5h://g", "socks5h://g:443"},
        {"https://g", "https://g:443"},
    };
    for (const auto& [value, address] : cases) {
        SCOPED_TRACE(value);
        ScopedEnv grpc_proxy("grpc_proxy", value);
        ScopedEnv no_grpc_proxy("no_grpc_proxy", nullptr);
        ScopedEnv no_proxy("no_proxy", nullptr);
        ScopedEnv no_proxy_upper("NO_PROXY", nullptr);
        auto channel = get_channel("https://api.example.com");
        ASSERT_FALSE(channel);
        EXPECT_EQ(channel.error().chain(),
                  (std::vector<std::string>{"Failed to create channel at path https://api.example.com",
                                            std::string("the proxy that grpc_proxy names (") + address +
                                                ") cannot carry the control-plane connection: only http:// "
                                                "proxies can"}));
    }
}

TEST(Channel, CleartextServerDoesNotPassForTls) {
    FakeGrpcServer server;
    const auto pki = testing::make_test_pki();
    ScratchDir scratch;
    ScopedEnv file("SSL_CERT_FILE", scratch.write("ca.pem", pki.ca_certificate_pem).c_str());
    // https to a cleartext server must fail at connection rather than fall back to cleartext.
    const std::string url = "https://127.0.0.1:" + std::to_string(server.port());
    auto channel = get_channel(url);
    ASSERT_FALSE(channel);
    EXPECT_EQ(channel.error().message(), "Failed to connect to endpoint " + url);
}

TEST(Channel, ConnectingGivesUpWhenCancelled) {
    // A listening socket that never answers: the TCP handshake completes but
    // HTTP/2 never comes up.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    // Cancelled once the connecting waits on the token.
    const testing::PolledToken cancel;
    // The callback blocks until the token has been polled, then the canceller cancels it, so
    // cancellation lands while connecting is under way.
    testing::Canceller canceller(cancel.token(), [&] { return cancel.wait_polled(); });
    const auto started = std::chrono::steady_clock::now();
    auto channel = get_channel("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)), cancel.token());
    EXPECT_TRUE(canceller.reached());
    ::close(fd);
    ASSERT_FALSE(channel);
    EXPECT_EQ(channel.error().message(), "Operation cancelled");
    // Under 2 s, far below the connection deadline the proxy test waits out, so cancelling cuts
    // the wait short.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

}  // namespace
}  // namespace orbo::controlplane
