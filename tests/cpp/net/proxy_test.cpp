#include "net/proxy.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace orbo::net {
namespace {

// An environment of the test's own.
Environment environment_of(std::map<std::string, std::string> variables) {
    return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
        const auto found = variables.find(std::string(name));
        return found != variables.end() ? std::optional<std::string>(found->second) : std::nullopt;
    };
}

// The proxy's address and the variable that named it, or "direct".
std::string chosen(std::string_view scheme, std::string_view host, Road road,
                   const std::map<std::string, std::string>& variables) {
    auto proxy = proxy_for(scheme, host, road, environment_of(variables));
    if (!proxy) return "error: " + proxy.error().message();
    if (!*proxy) return "direct";
    return (*proxy)->address() + " from " + (*proxy)->variable;
}

TEST(Proxy, TheVariablesThatApply) {
    struct Case {
        const char* name;
        const char* scheme;
        const char* host;
        std::map<std::string, std::string> variables;
        const char* expected;
    };
    const Case cases[] = {
        {"nothing set", "https", "api.example.com", {}, "direct"},
        {"lower case",
         "https",
         "api.example.com",
         {{"https_proxy", "http://p:3128"}},
         "http://p:3128 from https_proxy"},
        {"upper case alone",
         "https",
         "api.example.com",
         {{"HTTPS_PROXY", "http://p:3128"}},
         "http://p:3128 from HTTPS_PROXY"},
        {"lower case first",
         "https",
         "api.example.com",
         {{"https_proxy", "http://lower:1"}, {"HTTPS_PROXY", "http://upper:2"}},
         "http://lower:1 from https_proxy"},
        // An empty variable is as good as unset, as libcurl reads them.
        {"an empty lower case leaves the upper case",
         "https",
         "api.example.com",
         {{"https_proxy", ""}, {"HTTPS_PROXY", "http://upper:2"}},
         "http://upper:2 from HTTPS_PROXY"},
        {"empty scheme variables leave all_proxy",
         "https",
         "api.example.com",
         {{"https_proxy", ""}, {"HTTPS_PROXY", ""}, {"all_proxy", "http://all:1"}},
         "http://all:1 from all_proxy"},
        {"an empty all_proxy leaves ALL_PROXY",
         "https",
         "api.example.com",
         {{"https_proxy", ""}, {"all_proxy", ""}, {"ALL_PROXY", "http://ALL:2"}},
         "http://ALL:2 from ALL_PROXY"},
        {"every one empty", "https", "api.example.com", {{"https_proxy", ""}, {"ALL_PROXY", ""}}, "direct"},
        {"http takes http_proxy",
         "http",
         "store.example.com",
         {{"http_proxy", "http://p:8080"}},
         "http://p:8080 from http_proxy"},
        {"never HTTP_PROXY", "http", "store.example.com", {{"HTTP_PROXY", "http://p:8080"}}, "direct"},
        {"https does not take http_proxy", "https", "api.example.com", {{"http_proxy", "http://p:8080"}}, "direct"},
        {"all_proxy last",
         "https",
         "api.example.com",
         {{"all_proxy", "http://all:1"}, {"ALL_PROXY", "http://ALL:2"}},
         "http://all:1 from all_proxy"},
        {"ALL_PROXY", "https", "api.example.com", {{"ALL_PROXY", "http://ALL:2"}}, "http://ALL:2 from ALL_PROXY"},
        {"no scheme is http",
         "https",
         "api.example.com",
         {{"https_proxy", "127.0.0.1:3128"}},
         "http://127.0.0.1:3128 from https_proxy"},
        {"no port is 1080",
         "https",
         "api.example.com",
         {{"https_proxy", "http://p"}},
         "http://p:1080 from https_proxy"},
        {"an https proxy without a port is 443",
         "https",
         "api.example.com",
         {{"https_proxy", "HTTPS://p/"}},
         "https://p:443 from https_proxy"},
        {"loopback http is never proxied",
         "http",
         "127.0.0.1",
         {{"http_proxy", "http://p:1"}, {"all_proxy", "http://p:1"}},
         "direct"},
        {"loopback https follows the rule",
         "https",
         "localhost",
         {{"https_proxy", "http://p:1"}},
         "http://p:1 from https_proxy"},
        {"a value that is no proxy fails",
         "https",
         "api.example.com",
         {{"https_proxy", "ftp://p:1"}},
         "error: the proxy that https_proxy names cannot be used: unsupported scheme \"ftp\""},
        {"a bad port fails",
         "https",
         "api.example.com",
         {{"HTTPS_PROXY", "http://p:99999"}},
         "error: the proxy that HTTPS_PROXY names cannot be used: invalid port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(chosen(c.scheme, c.host, Road::Uploads, c.variables), c.expected);
        // Both roads read these variables alike.
        EXPECT_EQ(chosen(c.scheme, c.host, Road::ControlPlane, c.variables), c.expected);
    }
}

// The exceptions in either case, and gRPC's own variables, which only the
// control plane reads.
TEST(Proxy, ExceptionsAndGrpcProxy) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> variables;
        const char* control_plane;
        const char* uploads;
    };
    const std::map<std::string, std::string> proxy = {{"https_proxy", "http://p:1"}};
    const auto with = [&](std::map<std::string, std::string> more) {
        more.insert(proxy.begin(), proxy.end());
        return more;
    };
    constexpr const char* k_proxied = "http://p:1 from https_proxy";
    const Case cases[] = {
        {"NO_PROXY", with({{"NO_PROXY", "example.com"}}), "direct", "direct"},
        {"no_proxy", with({{"no_proxy", "example.com"}}), "direct", "direct"},
        {"no_proxy first", with({{"no_proxy", "other.org"}, {"NO_PROXY", "example.com"}}), k_proxied, k_proxied},
        {"an empty no_proxy leaves NO_PROXY", with({{"no_proxy", ""}, {"NO_PROXY", "*"}}), "direct", "direct"},
        {"an empty no_proxy leaves NO_PROXY's hosts", with({{"no_proxy", ""}, {"NO_PROXY", "example.com"}}), "direct",
         "direct"},
        {"no_proxy=*", with({{"no_proxy", "*"}}), "direct", "direct"},
        {"grpc_proxy before the rule", with({{"grpc_proxy", "http://g:2"}}), "http://g:2 from grpc_proxy", k_proxied},
        {"an empty grpc_proxy: none", with({{"grpc_proxy", ""}}), "direct", k_proxied},
        {"no_grpc_proxy first",
         with({{"grpc_proxy", "http://g:2"}, {"no_grpc_proxy", "example.com"}, {"no_proxy", "x.org"}}), "direct",
         k_proxied},
        {"else no_proxy", with({{"grpc_proxy", "http://g:2"}, {"NO_PROXY", "example.com"}}), "direct", "direct"},
        // gRPC's own pair as gRPC reads it: an empty no_grpc_proxy is set.
        {"an empty no_grpc_proxy names nothing",
         with({{"grpc_proxy", "http://g:2"}, {"no_grpc_proxy", ""}, {"no_proxy", "example.com"}}),
         "http://g:2 from grpc_proxy", "direct"},
        // A grpc_proxy without a port is reached on gRPC's port, 443, not
        // libcurl's 1080; one without a scheme is http:// (gRPC's tools
        // would go around it); socks and https ones are parsed here and
        // refused by the channel, which speaks only to http:// proxies.
        {"grpc_proxy without a port", with({{"grpc_proxy", "http://g"}}), "http://g:443 from grpc_proxy", k_proxied},
        {"grpc_proxy without a port, ending in a slash", with({{"grpc_proxy", "http://g/"}}),
         "http://g:443 from grpc_proxy", k_proxied},
        {"grpc_proxy without a scheme", with({{"grpc_proxy", "g:2"}}), "http://g:2 from grpc_proxy", k_proxied},
        {"grpc_proxy without a scheme or a port", with({{"grpc_proxy", "g"}}), "http://g:443 from grpc_proxy",
         k_proxied},
        {"a socks grpc_proxy without a port", with({{"grpc_proxy", "socks5://g"}}), "socks5://g:443 from grpc_proxy",
         k_proxied},
        {"an https grpc_proxy", with({{"grpc_proxy", "https://g:2"}}), "https://g:2 from grpc_proxy", k_proxied},
        {"the other variables keep libcurl's port",
         {{"https_proxy", "http://p"}, {"grpc_proxy", ""}},
         "direct",
         "http://p:1080 from https_proxy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(chosen("https", "api.example.com", Road::ControlPlane, c.variables), c.control_plane);
        EXPECT_EQ(chosen("https", "api.example.com", Road::Uploads, c.variables), c.uploads);
    }
}

TEST(Proxy, NoProxyEntries) {
    struct Case {
        const char* list;
        const char* host;
        bool names;
    };
    const Case cases[] = {
        {"example.com", "example.com", true},
        {"example.com", "api.example.com", true},
        {"example.com", "notexample.com", false},
        {".example.com", "api.example.com", true},
        {".example.com", "example.com", true},
        {"example.com.", "API.Example.COM.", true},
        {"api.example.com", "example.com", false},
        {"other.org, example.com", "api.example.com", true},
        {"other.org example.com", "api.example.com", true},
        {",,other.org,,", "other.org", true},
        {"*", "anything", true},
        {"*,other.org", "anything", false},
        {"10.0.0.0/8", "10.1.2.3", true},
        {"10.0.0.0/8", "11.1.2.3", false},
        {"192.168.1.7", "192.168.1.7", true},
        {"192.168.1.7", "192.168.1.8", false},
        {"::1", "[::1]", true},
        {"fd00::/8", "[fd12::1]", true},
        {"fd00::/8", "[fe12::1]", false},
        {"example.com", "10.0.0.1", false},
        {"", "example.com", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.list) + " / " + c.host);
        EXPECT_EQ(no_proxy_names(c.list, c.host), c.names);
    }
}

TEST(Proxy, CredentialsArePercentDecodedAndNeverInTheAddress) {
    auto proxy = parse_proxy("http://alice:s3cr%40t@127.0.0.1:3128", "https_proxy");
    ASSERT_TRUE(proxy) << proxy.error().message();
    EXPECT_EQ(proxy->user, "alice");
    EXPECT_EQ(proxy->password, "s3cr@t");
    EXPECT_EQ(proxy->address(), "http://127.0.0.1:3128");
    EXPECT_EQ(proxy->authority(), "127.0.0.1:3128");
    // base64 of "alice:s3cr@t"
    EXPECT_EQ(proxy->basic_authorization(), "Basic YWxpY2U6czNjckB0");

    struct Case {
        const char* value;
        std::optional<std::string> user;
        std::string password;
        const char* address;
    };
    const Case cases[] = {
        {"p.corp:8080", std::nullopt, "", "http://p.corp:8080"},
        {"http://bob@p.corp:8080/", "bob", "", "http://p.corp:8080"},
        {"http://a%3Ab:c%3Ad%25@p.corp:8080", "a:b", "c:d%", "http://p.corp:8080"},
        {"http://u:bad%zz@p.corp", "u", "bad%zz", "http://p.corp:1080"},
        {"socks5h://u:p@[::1]:1080", "u", "p", "socks5h://[::1]:1080"},
        {"http://u:p:q@p.corp:1", "u", "p:q", "http://p.corp:1"},
        // What is shaped like a scheme before "://" is one; the rest of a
        // value without one is the authority of an http:// proxy.
        {"HTTP://p:1", std::nullopt, "", "http://p:1"},
        {"p:1/path://x", std::nullopt, "", "http://p:1"},
        {"p:1?q=a://b", std::nullopt, "", "http://p:1"},
        {"http://u:p@p.corp:8080/x?y#z", "u", "p", "http://p.corp:8080"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto parsed = parse_proxy(c.value, "https_proxy");
        ASSERT_TRUE(parsed) << parsed.error().message();
        EXPECT_EQ(parsed->user, c.user);
        EXPECT_EQ(parsed->password, c.password);
        EXPECT_EQ(parsed->address(), c.address);
    }
}

TEST(Proxy, ValuesThatAreNoProxyNeverShowTheirCredentials) {
    constexpr const char* k_cut = "a '/', '?' or '#' in its user or password must be percent-encoded";
    const std::pair<const char*, const char*> cases[] = {
        {"gopher://alice:secret@p:1", "unsupported scheme \"gopher\""},
        // A scheme is only a prefix shaped like one: here there is none, and
        // the password's "//" cuts the authority short of its '@'.
        {"alice:s3://cr3t@proxy.corp:3128", k_cut},
        {"http://alice:1234/5678@proxy.corp:3128", k_cut},
        {"http://alice:12?34@proxy.corp:3128", k_cut},
        {"http://alice:12#34@proxy.corp:3128", k_cut},
        {"alice:s3/cr3t@proxy.corp", k_cut},
        {"1http://alice:s3cret@proxy.corp", k_cut},
        {"alice:s3cret", "invalid port"},
        {"http://alice:s3cret", "invalid port"},
        {"http://alice:secret@", "no host"},
        {"http://alice:secret@p:0", "invalid port"},
        {"http://alice:secret@p:12x", "invalid port"},
        {"http://alice:secret@[::g]:1", "invalid IPv6 address"},
        {"http://alice:secret@[::1]x", "invalid host"},
    };
    for (const auto& [value, reason] : cases) {
        SCOPED_TRACE(value);
        auto parsed = parse_proxy(value, "all_proxy");
        ASSERT_FALSE(parsed) << parsed->address();
        EXPECT_EQ(parsed.error().message(), std::string("the proxy that all_proxy names cannot be used: ") + reason);
    }
}

TEST(Proxy, LoopbackHosts) {
    const std::pair<const char*, bool> cases[] = {
        {"localhost", true},   {"LocalHost", true},    {"localhost.", true},      {"127.0.0.1", true},
        {"127.255.3.4", true}, {"[::1]", true},        {"128.0.0.1", false},      {"10.0.0.1", false},
        {"[::2]", false},      {"example.com", false}, {"localhost.evil", false}, {"", false},
    };
    for (const auto& [host, loopback] : cases) {
        SCOPED_TRACE(host);
        EXPECT_EQ(is_loopback_host(host), loopback);
    }
}

}  // namespace
}  // namespace orbo::net
