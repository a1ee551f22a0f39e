// The protocol restriction of libcurl before 7.85, deprecated in newer
// headers, is what the tests below refuse.
#define CURL_DISABLE_DEPRECATION

#include "sdk/internal/uploads/http_upload.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/proxy.hpp"
#include "sdk/internal/uploads/libcurl.hpp"
#include "sdk/internal/uploads/store_message.hpp"
#include "support/canceller.hpp"
#include "support/http_server.hpp"
#include "support/libcurl_text.hpp"
#include "support/silence_settings.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

namespace orbo::sdk::internal::uploads {
namespace {

using orbo::testing::HttpServer;
using orbo::testing::ScopedEnv;
using orbo::testing::ScratchDir;
using namespace std::chrono_literals;

// A body served from memory in pieces of `piece` bytes; it can fail or end
// early after `stop_after` bytes.
class StringBody : public UploadBody {
public:
    enum class Stop { Never, Fail, End };
    explicit StringBody(std::string content, std::size_t piece = 1000, Stop stop = Stop::Never,
                        std::size_t stop_after = 0)
        : m_content(std::move(content)), m_piece(piece), m_stop(stop), m_stop_after(stop_after) {}

    util::Result<std::size_t> read(std::span<char> buffer) override {
        if (m_stop != Stop::Never && m_offset >= m_stop_after) {
            if (m_stop == Stop::Fail) return util::fail("Input/output error (os error 5)");
            return 0;
        }
        const std::size_t n = std::min({buffer.size(), m_piece, m_content.size() - m_offset});
        std::copy_n(m_content.data() + m_offset, n, buffer.data());
        m_offset += n;
        return n;
    }
    bool rewind() override {
        m_offset = 0;
        return true;
    }

private:
    std::string m_content;
    std::size_t m_piece;
    Stop m_stop;
    std::size_t m_stop_after;
    std::size_t m_offset = 0;
};

// Where a reply of RawReplyServer holds this, the server stops sending for a
// while (k_pause_length) before it goes on.
constexpr std::string_view k_pause{"\0pause\0", 7};
constexpr auto k_pause_length = 1500ms;

// A store that takes each request whole, then sends its scripted reply byte
// for byte: for replies that no HTTP server library would send. Connections
// are served one after another, each with its own script: the reply to each
// of its requests in turn, where an empty one closes the connection without
// answering. After its script a connection is closed or, told to stall, sends
// nothing more until the client closes it.
class RawReplyServer {
public:
    enum class After { Close, Stall };

    // `connections` connections, each answering one request with `reply`.
    explicit RawReplyServer(std::string reply, After after = After::Close, int connections = 1)
        : RawReplyServer(std::vector<std::vector<std::string>>(static_cast<std::size_t>(connections), {reply}), after) {
    }

    RawReplyServer(std::vector<std::vector<std::string>> scripts, After after)
        : m_listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listener, 1) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("raw reply server could not listen");
        }
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this, scripts = std::move(scripts), after] {
            for (const auto& script : scripts) {
                if (!serve(script, after)) break;
            }
        });
    }
    RawReplyServer(const RawReplyServer&) = delete;
    RawReplyServer& operator=(const RawReplyServer&) = delete;
    ~RawReplyServer() {
        finish();
        ::close(m_listener);
    }

    [[nodiscard]] std::string base_url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    // Waits until every connection was served, or waited for in vain.
    void finish() {
        if (m_thread.joinable()) m_thread.join();
    }
    // Connections accepted, and stalled ones that the client closed, so far.
    [[nodiscard]] int accepted() const { return m_accepted.load(); }
    [[nodiscard]] int closed_by_client() const { return m_closed_by_client.load(); }
    // The bodies of the requests received whole, in order.
    [[nodiscard]] std::vector<std::string> bodies() const {
        std::lock_guard lock(m_mutex);
        return m_bodies;
    }
    // Their heads, without the blank line that ends each.
    [[nodiscard]] std::vector<std::string> heads() const {
        std::lock_guard lock(m_mutex);
        return m_heads;
    }

private:
    // One request off the front of `received`, reading more as needed: false
    // when the connection ended or stayed silent first.
    bool take_request(int connection, std::string& received) {
        std::size_t wanted = std::string::npos;
        std::size_t head_end = std::string::npos;
        for (;;) {
            if (head_end == std::string::npos && (head_end = received.find("\r\n\r\n")) != std::string::npos) {
                const auto field = received.find("Content-Length: ");
                const std::size_t body = field == std::string::npos || field > head_end
                                             ? 0
                                             : std::stoul(received.substr(field + 16));
                wanted = head_end + 4 + body;
            }
            if (wanted != std::string::npos && received.size() >= wanted) {
                std::lock_guard lock(m_mutex);
                m_heads.push_back(received.substr(0, head_end));
                m_bodies.push_back(received.substr(head_end + 4, wanted - head_end - 4));
                received.erase(0, wanted);
                return true;
            }
            pollfd readable{connection, POLLIN, 0};
            char buffer[4096];
            if (::poll(&readable, 1, 5000) != 1) return false;
            const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
            if (got <= 0) return false;
            received.append(buffer, static_cast<std::size_t>(got));
        }
    }

    // Bounded waits throughout: a client that never comes or stops sending
    // ends the thread rather than the test run. False when no client came.
    bool serve(const std::vector<std::string>& script, After after) {
        pollfd ready{m_listener, POLLIN, 0};
        if (::poll(&ready, 1, 5000) != 1) return false;
        const int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) return false;
        ++m_accepted;
        std::string received;
        bool closed = false;
        for (const std::string& reply : script) {
            if (!take_request(connection, received) || reply.empty()) {
                closed = true;
                break;
            }
            std::string_view left = reply;
            while (!left.empty()) {
                const std::string_view piece = left.substr(0, left.find(k_pause));
                if (piece.empty()) {
                    std::this_thread::sleep_for(k_pause_length);
                    left.remove_prefix(k_pause.size());
                    continue;
                }
                const ssize_t sent = ::send(connection, piece.data(), piece.size(), MSG_NOSIGNAL);
                if (sent <= 0) break;
                left.remove_prefix(static_cast<std::size_t>(sent));
            }
        }
        if (after == After::Stall && !closed) {
            pollfd ended{connection, POLLIN, 0};
            char byte;
            if (::poll(&ended, 1, 10000) == 1 && ::recv(connection, &byte, 1, 0) == 0) ++m_closed_by_client;
        }
        ::close(connection);
        return true;
    }

    int m_listener;
    std::uint16_t m_port = 0;
    std::atomic<int> m_accepted{0};
    std::atomic<int> m_closed_by_client{0};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_bodies;
    std::vector<std::string> m_heads;
    std::thread m_thread;
};

// Keeps a failed reply's body, until it holds `limit` bytes.
class KeptBody : public ReplySink {
public:
    explicit KeptBody(std::size_t limit = std::string::npos) : m_limit(limit) {}
    bool take(std::string_view bytes) override {
        text.append(bytes);
        return text.size() < m_limit;
    }
    std::string text;

private:
    std::size_t m_limit;
};

// A put whose failed reply's body is kept whole and not looked at.
std::expected<PutReply, PutError> put(const HttpClient& client, const PutRequest& request, UploadBody& body,
                                      const util::CancelToken& cancel = {}) {
    KeptBody ignored;
    return client.put(request, body, ignored, cancel);
}

PutRequest request_to(std::string url, std::uint64_t length) {
    return PutRequest{
        std::move(url), {{"x-amz-checksum-sha256", "AAAA"}, {"x-amz-sdk-checksum-algorithm", "SHA256"}}, length};
}

// A put of "abc" that is cancelled if it has not returned within `limit`:
// `returned` tells whether it returned by itself.
std::expected<PutReply, PutError> put_within(const HttpClient& client, const std::string& url, ReplySink& error_body,
                                             std::chrono::milliseconds limit, bool& returned) {
    util::CancelToken cancel;
    std::promise<void> done;
    orbo::testing::Canceller canceller(cancel, [finished = done.get_future().share(), limit] {
        return finished.wait_for(limit) == std::future_status::ready;
    });
    StringBody body("abc");
    auto reply = client.put(request_to(url, 3), body, error_body, cancel);
    done.set_value();
    returned = canceller.reached();
    return reply;
}

const LibCurl& real_curl() {
    auto loaded = load_libcurl();
    if (!loaded) throw std::runtime_error(loaded.error().message());
    return **loaded;
}

// libcurl as it was before 7.66, which has no curl_multi_poll.
LibCurl curl_without_multi_poll() {
    LibCurl functions = real_curl();
    functions.multi_poll = nullptr;
    return functions;
}

// The ways a transfer waits on its sockets.
struct Waiting {
    const char* name;
    LibCurl functions;
};
std::vector<Waiting> waiting_cases() {
    return {{"curl_multi_poll", real_curl()}, {"curl_multi_wait (libcurl before 7.66)", curl_without_multi_poll()}};
}

TEST(UrlWithoutQuery, CutsAtFirstQuestionMark) {
    EXPECT_EQ(url_without_query("http://h/p?X-Amz-Signature=abc&b=c"), "http://h/p");
    EXPECT_EQ(url_without_query("http://h/p"), "http://h/p");
    EXPECT_EQ(url_without_query("http://h/p?a?b"), "http://h/p");
    EXPECT_EQ(url_without_query(""), "");
}

TEST(HttpUpload, PutStreamsTheBodyWithLengthAndGivenHeaders) {
    HttpServer server;
    std::string content(10'000, 'x');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
    for (const auto& waiting : waiting_cases()) {
        SCOPED_TRACE(waiting.name);
        HttpClient client(waiting.functions);
        for (const std::string& body_text : {content, std::string()}) {
            SCOPED_TRACE(body_text.size());
            StringBody body(body_text);
            const auto reply = put(client, request_to(server.base_url() + "/obj/1?sig=s", body_text.size()), body);
            ASSERT_TRUE(reply.has_value()) << reply.error().error.message();
            EXPECT_EQ(reply->status, 200);
            auto request = server.requests().back();
            EXPECT_EQ(request.method, "PUT");
            EXPECT_EQ(request.target, "/obj/1?sig=s");
            EXPECT_EQ(request.body, body_text);
            EXPECT_EQ(request.headers["content-length"], std::to_string(body_text.size()));
            EXPECT_EQ(request.headers["x-amz-checksum-sha256"], "AAAA");
            EXPECT_EQ(request.headers["x-amz-sdk-checksum-algorithm"], "SHA256");
            EXPECT_EQ(request.headers.count("expect"), 0u);
            EXPECT_EQ(request.headers.count("transfer-encoding"), 0u);
        }
    }
}

TEST(HttpUpload, NonSuccessStatusesComeBackWithTheirBody) {
    HttpServer server;
    server.set_handler([](const HttpServer::Request& request) {
        if (request.path == "/moved") return HttpServer::Answer{302, "see elsewhere", {{"Location", "/elsewhere"}}};
        return HttpServer::Answer{403, "<Error><Message>Access Denied</Message></Error>"};
    });
    HttpClient client;
    StringBody denied_body("abc");
    KeptBody denied_text;
    const auto denied = client.put(request_to(server.base_url() + "/obj", 3), denied_body, denied_text, {});
    ASSERT_TRUE(denied.has_value());
    EXPECT_EQ(denied->status, 403);
    EXPECT_EQ(denied_text.text, "<Error><Message>Access Denied</Message></Error>");

    // A redirect is an answer like any other: never followed.
    StringBody moved_body("abc");
    KeptBody moved_text;
    const auto moved = client.put(request_to(server.base_url() + "/moved", 3), moved_body, moved_text, {});
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(moved->status, 302);
    EXPECT_EQ(moved_text.text, "see elsewhere");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].path, "/moved");
}

// A refusal's body is read while its sink wants more: one of any size is
// neither held nor read whole once the sink has what it needs.
TEST(HttpUpload, AnErrorBodyIsReadWhileItsSinkWantsIt) {
    const std::string document = "<Error><Message>Access Denied</Message></Error>";
    HttpServer server;
    server.set_handler(
        [&](const HttpServer::Request&) { return HttpServer::Answer{403, document + std::string(16 << 20, ' ')}; });
    HttpClient client;
    StringBody body("abc");
    KeptBody kept(document.size());
    const auto reply = client.put(request_to(server.base_url() + "/obj", 3), body, kept, {});
    ASSERT_TRUE(reply.has_value()) << reply.error().error.message();
    EXPECT_EQ(reply->status, 403);
    EXPECT_TRUE(kept.text.starts_with(document));
    EXPECT_LT(kept.text.size(), std::size_t{1} << 20);
}

// libcurl on another TLS library than OpenSSL: the roots go to it as text.
LibCurl curl_without_openssl() {
    LibCurl functions = real_curl();
    functions.openssl = nullptr;
    return functions;
}

// A store's certificate is checked against the roots the control-plane
// connection trusts: those of SSL_CERT_FILE or SSL_CERT_DIR when one is named,
// read the same way (a directory needs no hash links, a broken block costs
// only itself), whether libcurl's OpenSSL is given them or libcurl their text.
TEST(HttpUpload, TheEnvironmentsTrustStoreWins) {
    const auto pki = testing::make_test_pki();
    ScratchDir scratch;
    const auto ca_file = scratch.write("ca.pem", pki.ca_certificate_pem);
    const auto broken = scratch.write(
        "broken.pem", "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n" + pki.ca_certificate_pem);
    scratch.write("plain/company-ca.pem", pki.ca_certificate_pem);
    const std::string plain = (scratch.path() / "plain").string();
    HttpServer server(HttpServer::Tls{pki.server_certificate_pem, pki.server_private_key_pem});
    struct Case {
        const char* name;
        const char* cert_file;
        const char* cert_dir;
        bool delivered;
    };
    const Case cases[] = {
        {"the test authority named", ca_file.c_str(), nullptr, true},
        {"a bundle with a broken block", broken.c_str(), nullptr, true},
        {"a directory without hash links", nullptr, plain.c_str(), true},
        {"the system store", nullptr, nullptr, false},
        {"another store named", "/nonexistent/ca.pem", nullptr, false},
    };
    const std::pair<const char*, LibCurl> trusting[] = {{"libcurl's OpenSSL", real_curl()},
                                                        {"as text", curl_without_openssl()}};
    std::size_t delivered = 0;
    for (const auto& [how, functions] : trusting)
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + how);
            ScopedEnv file("SSL_CERT_FILE", c.cert_file);
            ScopedEnv dir("SSL_CERT_DIR", c.cert_dir);
            HttpClient client(functions);
            StringBody body("abc");
            const auto reply = put(client, request_to(server.base_url() + "/obj", 3), body);
            EXPECT_EQ(reply.has_value() && reply->status == 200, c.delivered)
                << (reply ? std::to_string(reply->status) : reply.error().error.message());
            delivered += c.delivered ? 1 : 0;
        }
    EXPECT_EQ(server.requests().size(), delivered);
}

TEST(HttpUpload, OnlyHttpAndHttpsAreSpoken) {
    HttpClient client;
    // Refused by libcurl before anything is sent, in its own words.
    for (const std::string url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/x"}) {
        SCOPED_TRACE(url);
        StringBody body("abc");
        const auto reply = put(client, request_to(url, 3), body);
        ASSERT_FALSE(reply.has_value());
        EXPECT_EQ(reply.error().kind, PutError::Kind::Send);
        EXPECT_EQ(reply.error().error.message(), testing::libcurl_refusal(url));
        EXPECT_NE(reply.error().error.message().find('"' + url.substr(0, url.find(':')) + '"'), std::string::npos)
            << reply.error().error.message();
    }
}

// The proxy gets the user and password that the variable spells, decoded
// once, as the control plane's CONNECT carries them: libcurl, which decodes
// its credentials options again, makes nothing else of a '%' they hold.
TEST(HttpUpload, TheProxyGetsTheCredentialsItsVariableSpells) {
    struct Case {
        const char* credentials;  // as the variable spells them
        const char* user;
        const char* password;
    };
    const Case cases[] = {
        {"alice:s3cr%40t", "alice", "s3cr@t"},
        {"alice:yq8vBYFt%2534Nl", "alice", "yq8vBYFt%34Nl"},
        {"al%25ice:100%25", "al%ice", "100%"},
        {"alice:%41%zz%", "alice", "A%zz%"},
    };
    ScopedEnv no_proxy("no_proxy", nullptr);
    ScopedEnv no_proxy_upper("NO_PROXY", nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.credentials);
        RawReplyServer proxy("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        const std::string address = proxy.base_url();
        ScopedEnv variable(
            "http_proxy",
            ("http://" + std::string(c.credentials) + "@" + address.substr(address.find("//") + 2)).c_str());
        HttpClient client;
        StringBody body("abc");
        const auto reply = put(client, request_to("http://store.example/obj", 3), body);
        ASSERT_TRUE(reply.has_value()) << reply.error().error.message();
        proxy.finish();
        const auto heads = proxy.heads();
        ASSERT_EQ(heads.size(), 1U);
        net::Proxy expected;
        expected.user = c.user;
        expected.password = c.password;
        EXPECT_NE(heads[0].find("\r\nProxy-Authorization: " + expected.basic_authorization() + "\r\n"),
                  std::string::npos)
            << heads[0];
    }
}

// libcurl with options refused, as a libcurl too old to know them would
// refuse them: the real functions, except that setting one of
// `g_refused_easy_options` or `g_refused_share_option` fails. (Options are set
// on the thread that makes the request: the test's own.)
std::set<long> g_refused_easy_options;
long g_refused_share_option = -1;
const LibCurl* g_real_curl = nullptr;

// Options carry their argument's type in their number (CURLOPTTYPE_*).
CURLcode refusing_easy_setopt(CURL* handle, CURLoption option, ...) {
    if (g_refused_easy_options.contains(option)) return CURLE_UNKNOWN_OPTION;
    va_list args;
    va_start(args, option);
    CURLcode result;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        result = g_real_curl->easy_setopt(handle, option, va_arg(args, long));
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
        result = g_real_curl->easy_setopt(handle, option, va_arg(args, void*));
    } else if (option < CURLOPTTYPE_OFF_T) {
        result = g_real_curl->easy_setopt(handle, option, va_arg(args, void (*)()));
    } else if (option < CURLOPTTYPE_BLOB) {
        result = g_real_curl->easy_setopt(handle, option, va_arg(args, curl_off_t));
    } else {
        result = g_real_curl->easy_setopt(handle, option, va_arg(args, void*));
    }
    va_end(args);
    return result;
}

// Share options: a lock function, user data or a long.
CURLSHcode refusing_share_setopt(CURLSH* share, CURLSHoption option, ...) {
    if (option == g_refused_share_option) return CURLSHE_BAD_OPTION;
    va_list args;
    va_start(args, option);
    CURLSHcode result;
    switch (option) {
        case CURLSHOPT_SHARE:
        case CURLSHOPT_UNSHARE: result = g_real_curl->share_setopt(share, option, va_arg(args, long)); break;
        case CURLSHOPT_LOCKFUNC:
        case CURLSHOPT_UNLOCKFUNC: result = g_real_curl->share_setopt(share, option, va_arg(args, void (*)())); break;
        default: result = g_real_curl->share_setopt(share, option, va_arg(args, void*)); break;
    }
    va_end(args);
    return result;
}

// The refusing functions, over the real ones.
LibCurl refusing_curl() {
    g_real_curl = &real_curl();
    LibCurl refusing = *g_real_curl;
    refusing.easy_setopt = refusing_easy_setopt;
    refusing.share_setopt = refusing_share_setopt;
    return refusing;
}

TEST(HttpUpload, AnOptionLibcurlRefusesFailsTheRequestBeforeItIsSent) {
    const LibCurl refusing = refusing_curl();
    HttpServer server;

    struct Case {
        std::set<long> easy_options;
        long share_option;
        const char* name;
        const char* expected;
    };
    constexpr const char* k_request_refused =
        "failed to set up the HTTP request: An unknown option was passed in to libcurl";
    constexpr const char* k_client_refused = "failed to set up the HTTP client: Unknown share option";
    const Case cases[] = {
        // Neither form of the protocol restriction: nothing is sent.
        {{CURLOPT_PROTOCOLS_STR, CURLOPT_PROTOCOLS},
         -1,
         "CURLOPT_PROTOCOLS_STR and CURLOPT_PROTOCOLS",
         k_request_refused},
        {{CURLOPT_REDIR_PROTOCOLS_STR, CURLOPT_REDIR_PROTOCOLS},
         -1,
         "CURLOPT_REDIR_PROTOCOLS_STR and CURLOPT_REDIR_PROTOCOLS",
         k_request_refused},
        {{CURLOPT_FOLLOWLOCATION}, -1, "CURLOPT_FOLLOWLOCATION", k_request_refused},
        {{CURLOPT_NOSIGNAL}, -1, "CURLOPT_NOSIGNAL", k_request_refused},
        {{CURLOPT_ERRORBUFFER}, -1, "CURLOPT_ERRORBUFFER", k_request_refused},
        {{CURLOPT_SUPPRESS_CONNECT_HEADERS}, -1, "CURLOPT_SUPPRESS_CONNECT_HEADERS", k_request_refused},
        {{CURLOPT_SHARE}, -1, "CURLOPT_SHARE", k_request_refused},
        {{CURLOPT_INFILESIZE_LARGE}, -1, "CURLOPT_INFILESIZE_LARGE", k_request_refused},
        {{CURLOPT_HTTPHEADER}, -1, "CURLOPT_HTTPHEADER", k_request_refused},
        {{CURLOPT_HEADERFUNCTION}, -1, "CURLOPT_HEADERFUNCTION", k_request_refused},
        {{CURLOPT_WRITEDATA}, -1, "CURLOPT_WRITEDATA", k_request_refused},
        {{}, CURLSHOPT_LOCKFUNC, "CURLSHOPT_LOCKFUNC", k_client_refused},
        {{}, CURLSHOPT_UNLOCKFUNC, "CURLSHOPT_UNLOCKFUNC", k_client_refused},
        {{}, CURLSHOPT_USERDATA, "CURLSHOPT_USERDATA", k_client_refused},
        {{}, CURLSHOPT_SHARE, "CURLSHOPT_SHARE", k_client_refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_refused_easy_options = c.easy_options;
        g_refused_share_option = c.share_option;
        HttpClient client(refusing);
        StringBody body("abc");
        const auto reply = put(client, request_to(server.base_url() + "/obj?sig=s", 3), body);
        ASSERT_FALSE(reply.has_value()) << reply->status;
        EXPECT_EQ(reply.error().kind, PutError::Kind::Send);
        EXPECT_EQ(reply.error().error.message(), c.expected);
    }

    // The same functions with nothing refused make the request, the only one
    // the server ever saw (the refused ones never connected).
    g_refused_easy_options.clear();
    g_refused_share_option = -1;
    HttpClient client(refusing);
    StringBody body("abc");
    const auto reply = put(client, request_to(server.base_url() + "/obj?sig=s", 3), body);
    ASSERT_TRUE(reply.has_value()) << reply.error().error.message();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(server.requests().size(), 1u);
}

// libcurl before 7.85 (Debian 11's 7.74, Ubuntu 22.04's 7.81, RHEL 9's 7.76)
// knows the protocol restriction only as a bit mask: it holds all the same.
// A libcurl that takes no roots from memory (before 7.77, or another TLS
// library) reads them from a private file of the client's, removed with it.
TEST(HttpUpload, WithoutRootsFromMemoryAPrivateFileHoldsThem) {
    const auto pki = testing::make_test_pki();
    ScratchDir scratch;
    ScopedEnv file("SSL_CERT_FILE", scratch.write("ca.pem", pki.ca_certificate_pem).c_str());
    ScopedEnv dir("SSL_CERT_DIR", nullptr);
    ScopedEnv temp("TMPDIR", (scratch.path() / "tmp").c_str());
    std::filesystem::create_directory(scratch.path() / "tmp");
    HttpServer server(HttpServer::Tls{pki.server_certificate_pem, pki.server_private_key_pem});
    const LibCurl refusing = refusing_curl();
    g_refused_easy_options = {CURLOPT_SSL_CTX_FUNCTION, CURLOPT_CAINFO_BLOB};
    {
        HttpClient client(refusing);
        StringBody body("abc");
        const auto reply = put(client, request_to(server.base_url() + "/obj", 3), body);
        ASSERT_TRUE(reply.has_value()) << reply.error().error.message();
        EXPECT_EQ(reply->status, 200);
        std::vector<std::filesystem::path> dirs(std::filesystem::directory_iterator(scratch.path() / "tmp"), {});
        ASSERT_EQ(dirs.size(), 1u);
        EXPECT_TRUE(dirs[0].filename().string().starts_with("orbo-roots-"));
        using std::filesystem::perms;
        EXPECT_EQ(std::filesystem::status(dirs[0]).permissions() & perms::all, perms::owner_all);
        EXPECT_EQ(std::filesystem::status(dirs[0] / "roots.pem").permissions() & perms::all,
                  perms::owner_read | perms::owner_write);
    }
    g_refused_easy_options.clear();
    EXPECT_TRUE(std::filesystem::is_empty(scratch.path() / "tmp"));
}

TEST(HttpUpload, ALibcurlWithoutProtocolNamesRestrictsThemByMask) {
    const LibCurl refusing = refusing_curl();
    HttpServer server;
    // Where a PUT through the file protocol would write, were it allowed.
    ScratchDir scratch;
    const std::string file_url = "file://" + (scratch.path() / "written").string();
    const std::set<long> cases[] = {
        {CURLOPT_PROTOCOLS_STR},
        {CURLOPT_REDIR_PROTOCOLS_STR},
        {CURLOPT_PROTOCOLS_STR, CURLOPT_REDIR_PROTOCOLS_STR},
    };
    for (const auto& refused : cases) {
        SCOPED_TRACE(::testing::PrintToString(refused));
        g_refused_easy_options = refused;
        HttpClient client(refusing);
        StringBody body("abc");
        const auto reply = put(client, request_to(server.base_url() + "/obj?sig=s", 3), body);
        ASSERT_TRUE(reply.has_value()) << reply.error().error.message();
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(server.requests().back().body, "abc");

        StringBody file_body("abc");
        const auto file = put(client, request_to(file_url, 3), file_body);
        ASSERT_FALSE(file.has_value());
        EXPECT_EQ(file.error().error.message(), testing::libcurl_refusal(file_url));
        EXPECT_FALSE(std::filesystem::exists(scratch.path() / "written"));
    }
    g_refused_easy_options.clear();
}

TEST(HttpUpload, BodyThatFailsOrEndsEarlyAbortsTheRequest) {
    HttpServer server;
    HttpClient client;
    struct Case {
        StringBody::Stop stop;
        const char* expected;
    };
    const Case cases[] = {
        {StringBody::Stop::Fail, "failed to read the request body: Input/output error (os error 5)"},
        {StringBody::Stop::End, "failed to read the request body: the body ended after 5000 of 10000 bytes"},
    };
    for (const auto& c : cases) {
        StringBody body(std::string(10'000, 'z'), 1000, c.stop, 5000);
        const auto reply = put(client, request_to(server.base_url() + "/obj", 10'000), body);
        ASSERT_FALSE(reply.has_value());
        EXPECT_EQ(reply.error().kind, PutError::Kind::Send);
        EXPECT_EQ(reply.error().error.message(), c.expected);
    }
    // The server never saw a whole request: a whole one sent after them is
    // the only one it records.
    StringBody whole("abc");
    ASSERT_TRUE(put(client, request_to(server.base_url() + "/whole", 3), whole).has_value());
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/whole");
}

// libcurl takes a reply whose connection closed inside its header block for
// a whole one; only a head that ended counts as an answer.
TEST(HttpUpload, AReplyCutInsideItsHeadIsASendFailure) {
    constexpr const char* k_cut = "the reply ended inside its header block";
    struct Case {
        const char* name;
        const char* reply;
        long status;            // of a reply, when one is expected
        const char* send_error;  // otherwise
    };
    const Case cases[] = {
        {"cut inside a header name", "HTTP/1.1 200 OK\r\nContent-Le", 0, k_cut},
        {"cut after the status line", "HTTP/1.1 200 OK\r\n", 0, k_cut},
        {"cut inside the status line", "HTTP/1.1 20", 0, "Empty reply from server"},
        {"refusal cut inside its head", "HTTP/1.1 403 Forbidden\r\nX-Amz: y", 0, k_cut},
        {"final head cut after an interim one", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", 0, k_cut},
        {"nothing at all", "", 0, "Empty reply from server"},
        {"whole head", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 200, nullptr},
        {"whole head, body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", 200, nullptr},
    };
    HttpClient client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawReplyServer server(c.reply);
        StringBody body("abc");
        const auto reply = put(client, request_to(server.base_url() + "/obj?sig=s3cr3t", 3), body);
        if (c.send_error == nullptr) {
            ASSERT_TRUE(reply.has_value()) << reply.error().error.message();
            EXPECT_EQ(reply->status, c.status);
            continue;
        }
        ASSERT_FALSE(reply.has_value()) << reply->status;
        EXPECT_EQ(reply.error().kind, PutError::Kind::Send);
        EXPECT_EQ(reply.error().error.message(), c.send_error);
    }
}

// The status is in the head: a successful one is the answer, whatever the
// body does after it. A body that does not end soon is left unread, its
// connection closed, and the next request gets a connection of its own.
TEST(HttpUpload, ASuccessfulHeadEndsTheWaitThoughItsBodyNeverComes) {
    struct Case {
        const char* name;
        const char* reply;
        long status;
    };
    const Case cases[] = {
        {"announced length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", 200},
        {"part of the body", "HTTP/1.1 201 Created\r\nContent-Length: 100\r\n\r\nabc", 201},
        {"chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", 200},
        {"body until the end of the connection", "HTTP/1.0 204 No Content\r\n\r\n", 204},
        {"after an interim head", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n", 200},
    };
    const auto put_within_bound = [](const HttpClient& client, const std::string& url, bool& returned) {
        KeptBody ignored;
        return put_within(client, url, ignored, 5s, returned);
    };
    HttpClient client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawReplyServer server(c.reply, RawReplyServer::After::Stall, 2);
        bool returned = false;
        const auto reply = put_within_bound(client, server.base_url() + "/obj?sig=s", returned);
        EXPECT_TRUE(returned);
        ASSERT_TRUE(reply.has_value()) << reply.error().error.message();
        EXPECT_EQ(reply->status, c.status);

        const auto next = put_within_bound(client, server.base_url() + "/next?sig=s", returned);
        EXPECT_TRUE(returned);
        ASSERT_TRUE(next.has_value()) << next.error().error.message();
        EXPECT_EQ(next->status, c.status);
        server.finish();
        EXPECT_EQ(server.accepted(), 2);
        EXPECT_EQ(server.closed_by_client(), 2);
    }
}

// A request whose answer is lost with its connection (the network forgot the
// flow) is given up as the control plane's calls are: its socket probes the
// silent peer and bounds how long it waits for an acknowledgement.
TEST(HttpUpload, ItsConnectionFindsOutASilentLoss) {
    HttpServer server;
    server.set_handler([](const HttpServer::Request&) { return HttpServer::Answer{.stall = true}; });
    const int port = std::stoi(server.base_url().substr(server.base_url().rfind(':') + 1));
    HttpClient client;
    util::CancelToken cancel;
    std::vector<orbo::testing::SilenceSettings> seen;
    // Read while the request waits for its answer, then given up.
    orbo::testing::Canceller canceller(cancel, [&] {
        if (!server.wait_for_arrivals(1, 10s)) return false;
        for (const int fd : orbo::testing::sockets_connected_to(port)) {
            seen.push_back(orbo::testing::silence_settings_of(fd));
        }
        return true;
    });
    StringBody body("abc");
    (void)put(client, request_to(server.base_url() + "/obj", 3), body, cancel);
    ASSERT_TRUE(canceller.reached());
    EXPECT_EQ(seen, std::vector{orbo::testing::SilenceSettings::expected()});
}

TEST(HttpUpload, ErrorTextsNeverHoldTheQuery) {
    HttpClient client;
    StringBody body("abc");
    const auto reply = put(client, request_to("http://127.0.0.1:1/obj?X-Amz-Signature=s3cr3t", 3), body);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().kind, PutError::Kind::Send);
    EXPECT_EQ(reply.error().error.message().find("s3cr3t"), std::string::npos) << reply.error().error.message();
    EXPECT_NE(reply.error().error.message().find("127.0.0.1"), std::string::npos) << reply.error().error.message();
}

TEST(HttpUpload, CancellationEndsAStalledRequestPromptly) {
    for (const auto& waiting : waiting_cases()) {
        SCOPED_TRACE(waiting.name);
        HttpServer server;
        server.set_handler([](const HttpServer::Request&) { return HttpServer::Answer{.stall = true}; });
        HttpClient client(waiting.functions);
        util::CancelToken cancel;
        // Cancelled once the request is known to wait on the server.
        orbo::testing::Canceller canceller(cancel, [&server] { return server.wait_for_arrivals(1, 10s); });
        StringBody body("abc");
        const auto started = std::chrono::steady_clock::now();
        const auto reply = put(client, request_to(server.base_url() + "/obj", 3), body, cancel);
        const auto elapsed = std::chrono::steady_clock::now() - started;
        EXPECT_TRUE(canceller.reached());
        ASSERT_FALSE(reply.has_value());
        EXPECT_EQ(reply.error().kind, PutError::Kind::Cancelled);
        EXPECT_EQ(reply.error().error.message(), "Operation cancelled");
        EXPECT_LT(elapsed, 1s);
    }
}

// A reply read to its end leaves its connection to the client's next
// request: a success with an empty or a short body, and a refusal whose body
// its sink read whole; over TLS too.
TEST(HttpUpload, CompleteRepliesLeaveTheirConnectionToTheNextRequest) {
    const auto pki = testing::make_test_pki();
    ScratchDir scratch;
    ScopedEnv file("SSL_CERT_FILE", scratch.write("ca.pem", pki.ca_certificate_pem).c_str());
    ScopedEnv dir("SSL_CERT_DIR", nullptr);
    struct Case {
        const char* name;
        int status;
        const char* body;
    };
    const Case cases[] = {
        {"empty body", 200, ""},
        {"short body", 200, "<ok/>"},
        {"refusal", 403, "<Error><Message>Access Denied</Message></Error>"},
    };
    for (const bool tls : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (tls ? " over TLS" : ""));
            HttpServer server(
                tls ? std::optional(HttpServer::Tls{pki.server_certificate_pem, pki.server_private_key_pem})
                    : std::nullopt);
            server.set_handler([&c](const HttpServer::Request&) { return HttpServer::Answer{c.status, c.body}; });
            HttpClient client;
            for (int i = 0; i < 10; ++i) {
                StringBody body("abc");
                const auto reply = put(client, request_to(server.base_url() + "/obj/" + std::to_string(i), 3), body);
                ASSERT_TRUE(reply.has_value()) << reply.error().error.message();
                EXPECT_EQ(reply->status, c.status);
            }
            EXPECT_EQ(server.requests().size(), 10u);
            EXPECT_EQ(server.connections(), 1u);
        }
    }
}

// Requests in flight at once take a connection each, and later ones take
// those again: never more connections than requests at once.
TEST(HttpUpload, ConcurrentRequestsShareTheirConnections) {
    constexpr std::size_t k_threads = 6;
    constexpr int k_each = 8;
    HttpServer server;
    server.set_handler([](const HttpServer::Request&) { return HttpServer::Answer{.delay = 5ms}; });
    HttpClient client;
    std::atomic<int> failures{0};
    {
        std::vector<std::jthread> threads;
        for (std::size_t t = 0; t < k_threads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < k_each; ++i) {
                    StringBody body("abc");
                    const auto url = fmt::format("{}/obj/{}-{}", server.base_url(), t, i);
                    const auto reply = put(client, request_to(url, 3), body);
                    if (!reply || reply->status != 200) ++failures;
                }
            });
        }
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(server.requests().size(), k_threads * k_each);
    EXPECT_LE(server.connections(), k_threads);
}

// libcurl's OpenSSL with the parse of certificates, their adding to a store
// and the installing of a store into a connection's TLS context counted.
std::atomic<int> g_certificates_parsed{0};
std::atomic<int> g_certificates_added{0};
std::atomic<int> g_stores_installed{0};
const LibCurlOpenSsl* g_real_openssl = nullptr;
LibCurlOpenSsl g_counting_openssl{};

X509* counting_pem_read(BIO* bio, X509** out, pem_password_cb* callback, void* user) {
    X509* certificate = g_real_openssl->pem_read_bio_x509(bio, out, callback, user);
    if (certificate != nullptr) ++g_certificates_parsed;
    return certificate;
}
int counting_store_add(X509_STORE* store, X509* certificate) {
    ++g_certificates_added;
    return g_real_openssl->x509_store_add_cert(store, certificate);
}
void counting_store_install(SSL_CTX* context, X509_STORE* store) {
    ++g_stores_installed;
    g_real_openssl->ssl_ctx_set_cert_store(context, store);
}

LibCurl counting_curl() {
    LibCurl functions = real_curl();
    if (functions.openssl == nullptr) return functions;
    g_real_openssl = functions.openssl;
    g_counting_openssl = *functions.openssl;
    g_counting_openssl.pem_read_bio_x509 = counting_pem_read;
    g_counting_openssl.x509_store_add_cert = counting_store_add;
    g_counting_openssl.ssl_ctx_set_cert_store = counting_store_install;
    functions.openssl = &g_counting_openssl;
    return functions;
}

// Over TLS the store made for each content of the trust store parses only
// the roots that a chain names, once; every new connection takes that store,
// read anew when the connection is made, so an authority added to the bundle
// serves the client's next connection.
TEST(HttpUpload, EachNewConnectionTrustsTheStoreOfItsMoment) {
    const LibCurl counting = counting_curl();
    if (counting.openssl == nullptr) GTEST_SKIP() << "the system's libcurl does not run on OpenSSL";
    const auto pki = testing::make_test_pki();
    const auto other = testing::make_test_pki("another authority");
    ScratchDir scratch;
    const auto bundle = scratch.write("bundle.pem", other.ca_certificate_pem);
    ScopedEnv file("SSL_CERT_FILE", bundle.c_str());
    ScopedEnv dir("SSL_CERT_DIR", nullptr);
    HttpServer server(HttpServer::Tls{pki.server_certificate_pem, pki.server_private_key_pem});
    server.set_handler([](const HttpServer::Request&) { return HttpServer::Answer{.delay = 50ms}; });
    HttpClient client(counting);
    g_certificates_parsed = 0;
    g_certificates_added = 0;
    g_stores_installed = 0;
    const auto put_one = [&](const std::string& path) {
        StringBody body("abc");
        return put(client, request_to(server.base_url() + path, 3), body);
    };

    const auto refused = put_one("/refused");
    ASSERT_FALSE(refused.has_value()) << refused->status;
    EXPECT_EQ(refused.error().kind, PutError::Kind::Send);
    EXPECT_EQ(g_certificates_parsed.load(), 0);

    // One request, then some at once, on connections of their own.
    scratch.write("bundle.pem", other.ca_certificate_pem + pki.ca_certificate_pem);
    const auto first = put_one("/first");
    ASSERT_TRUE(first.has_value()) << first.error().error.message();
    std::atomic<int> failures{0};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                const auto reply = put_one("/obj/" + std::to_string(t));
                if (!reply || reply->status != 200) ++failures;
            });
        }
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GE(server.connections(), 2u);
    // The server's authority alone, once; a store for every connection made,
    // the refused one's too.
    EXPECT_EQ(g_certificates_parsed.load(), 1);
    EXPECT_EQ(g_certificates_added.load(), 1);
    EXPECT_EQ(g_stores_installed.load(), static_cast<int>(server.connections()) + 1);
}

// Connections verifying at once on a store just made all trust the root
// their server's certificate names: when several look it up together, each
// is answered with a certificate that stays alive, and when authorities
// share a name (a company's old and new one, say), none of them sees some of
// the name's roots without the others. Each round's bundle has other bytes
// (the decoys in another order), so a new store.
TEST(HttpUpload, ConnectionsMadeAtOnceOnANewStoreTrustTheirRoot) {
    if (real_curl().openssl == nullptr) GTEST_SKIP() << "the system's libcurl does not run on OpenSSL";
    constexpr const char* k_name = "company authority";
    const auto pki = testing::make_test_pki(k_name);
    std::vector<std::string> decoys;
    for (int i = 0; i < 16; ++i) decoys.push_back(testing::make_test_pki(k_name).ca_certificate_pem);
    const auto other = testing::make_test_pki("another authority");
    ScratchDir scratch;
    ScopedEnv dir("SSL_CERT_DIR", nullptr);
    HttpServer server(HttpServer::Tls{pki.server_certificate_pem, pki.server_private_key_pem});
    std::atomic<int> failures{0};
    std::string first_failure;
    std::mutex failure_mutex;
    for (int round = 0; round < 24; ++round) {
        std::rotate(decoys.begin(), decoys.begin() + 1, decoys.end());
        // Odd rounds: the name's only root, looked up by every connection.
        std::string bundle = round % 2 == 1 ? fmt::format("# round {}\n", round) + other.ca_certificate_pem : "";
        if (round % 2 == 0)
            for (const auto& decoy : decoys) bundle += decoy;
        const auto path = scratch.write("bundle.pem", bundle + pki.ca_certificate_pem);
        ScopedEnv file("SSL_CERT_FILE", path.c_str());
        HttpClient client;
        std::vector<std::jthread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                StringBody body("abc");
                const auto reply = put(client, request_to(fmt::format("{}/obj/{}-{}", server.base_url(), round, t), 3),
                                       body);
                if (reply && reply->status == 200) return;
                ++failures;
                std::lock_guard lock(failure_mutex);
                if (first_failure.empty())
                    first_failure = reply ? std::to_string(reply->status) : reply.error().error.message();
            });
        }
    }
    EXPECT_EQ(failures.load(), 0) << first_failure;
}

// A store without roots fails the request, before anything is sent.
TEST(HttpUpload, AStoreWithoutRootsFailsTheRequest) {
    ScratchDir scratch;
    ScopedEnv file("SSL_CERT_FILE", scratch.write("empty.pem", "no certificate\n").c_str());
    ScopedEnv dir("SSL_CERT_DIR", nullptr);
    const auto pki = testing::make_test_pki();
    HttpServer server(HttpServer::Tls{pki.server_certificate_pem, pki.server_private_key_pem});
    for (const auto& waiting : waiting_cases()) {
        SCOPED_TRACE(waiting.name);
        HttpClient client(waiting.functions);
        StringBody body("abc");
        const auto reply = put(client, request_to(server.base_url() + "/obj?sig=s", 3), body);
        ASSERT_FALSE(reply.has_value()) << reply->status;
        EXPECT_EQ(reply.error().kind, PutError::Kind::Send);
        EXPECT_EQ(reply.error().error.message(), "no native certs found");
    }
    EXPECT_TRUE(server.requests().empty());
}

// A kept connection that the server closed without answering the request
// sent on it: the request goes again, body and all, on a new connection, as
// every HTTP client does.
TEST(HttpUpload, ARequestOnAConnectionTheServerClosedGoesAgainOnANewOne) {
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    RawReplyServer server({{ok, ""}, {ok}}, RawReplyServer::After::Close);
    HttpClient client;
    for (const char* name : {"/first", "/second"}) {
        SCOPED_TRACE(name);
        StringBody body("abc");
        const auto reply = put(client, request_to(server.base_url() + name, 3), body);
        ASSERT_TRUE(reply.has_value()) << reply.error().error.message();
        EXPECT_EQ(reply->status, 200);
    }
    server.finish();
    EXPECT_EQ(server.accepted(), 2);
    EXPECT_EQ(server.bodies(), (std::vector<std::string>{"abc", "abc", "abc"}));
}

// A refusal whose message comes late, after 70 KiB and a pause: the body is
// read on until the message is in, then no further, though it never ends.
TEST(HttpUpload, AnErrorBodyIsReadUntilItsMessageIsIn) {
    const std::string filler(70 * 1024, 'x');
    const std::string rest = "<Error><Message>late</Message>" + std::string(1000, 'y');
    // Ten bytes of the announced body never come.
    const std::string head = fmt::format("HTTP/1.1 500 Internal Server Error\r\nContent-Length: {}\r\n\r\n",
                                         filler.size() + rest.size() + 10);
    RawReplyServer server(head + filler + std::string(k_pause) + rest, RawReplyServer::After::Stall);
    HttpClient client;
    StoreMessage message;
    bool returned = false;
    const auto reply = put_within(client, server.base_url() + "/obj", message, 10s, returned);
    EXPECT_TRUE(returned);
    ASSERT_TRUE(reply.has_value()) << reply.error().error.message();
    EXPECT_EQ(reply->status, 500);
    EXPECT_EQ(message.text(), "late");
}

// How many of `forks` children, forked one after another while `busy` runs
// on four threads, cannot end: each runs OpenSSL's clean-up (what the exit
// of a child that leaves as programs do runs), and is given up on after two
// seconds. Stops at the first such child.
int children_that_cannot_leave_openssl(int forks, const std::function<void()>& busy) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> spinners;
    for (int i = 0; i < 4; ++i) {
        spinners.emplace_back([&stop, &busy] {
            while (!stop.load()) busy();
        });
    }
    int hung = 0;
    for (int i = 0; i < forks && hung == 0; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::OPENSSL_cleanup();
            ::_exit(0);
        }
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        while (::waitpid(pid, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
                ++hung;
                break;
            }
            std::this_thread::sleep_for(200us);
        }
    }
    stop.store(true);
    for (auto& spinner : spinners) spinner.join();
    return hung;
}

// OpenSSL takes a lock of the whole process when a thread first uses it and
// when the thread leaves it, and a child's exit takes it again: threads that
// come and go all the time, as upload and hashing threads do, hold forks off
// meanwhile.
TEST(ThreadTlsState, ChildrenForkedWhileThreadsComeAndGoCanLeaveOpenSsl) {
    const auto thread_that_hashes = [] {
        std::thread([] {
            const ThreadTlsState tls;
            unsigned char digest[EVP_MAX_MD_SIZE];
            unsigned int size = 0;
            (void)EVP_Digest("x", 1, digest, &size, EVP_sha256(), nullptr);
        }).join();
    };
    EXPECT_EQ(children_that_cannot_leave_openssl(1'000, thread_that_hashes), 0);
}

// libcurl's OpenSSL takes locks of the whole process as it makes, uses and
// ends a TLS connection (the data of its certificates and objects), which a
// child's exit takes again: an upload holds forks off while it is inside
// libcurl, here while libcurl reads its body, and lets them in while it
// waits for its sockets.
TEST(HttpUpload, AForkWaitsWhileAnUploadIsInsideLibcurl) {
    HttpServer server;
    class SlowBody : public StringBody {
    public:
        SlowBody() : StringBody("abc") {}
        util::Result<std::size_t> read(std::span<char> buffer) override {
            if (!m_paused) {
                m_paused = true;
                inside.set_value();
                std::this_thread::sleep_for(300ms);
            }
            return StringBody::read(buffer);
        }
        std::promise<void> inside;

    private:
        bool m_paused = false;
    } body;
    const HttpClient client;
    auto inside = body.inside.get_future();
    std::thread upload([&] { EXPECT_TRUE(put(client, request_to(server.base_url() + "/object", 3), body)); });
    inside.wait();
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    const auto took = std::chrono::steady_clock::now() - started;
    ::waitpid(pid, nullptr, 0);
    upload.join();
    EXPECT_GE(took, 200ms);
}

}  // namespace
}  // namespace orbo::sdk::internal::uploads
