/*
 * Tests how CredentialsProviderChain asks its providers in order, and how the default interactive
 * local chain reacts to its cache file. Each ScriptedProvider returns a fixed answer and appends
 * its name to the fixture's m_asked, so a test can check which providers were asked and in what
 * order. SetUp routes log lines into m_log through the test sink, TearDown removes it, and
 * messages() cuts each line down to its text.
 */
#include "auth/chain.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "auth/browser_login_provider.hpp"
#include "auth/cache.hpp"
#include "auth/factories.hpp"
#include "auth/local_provider.hpp"
#include "support/temp_dir.hpp"
#include "util/files.hpp"
#include "util/log.hpp"

namespace orbo::auth {
namespace {

using testing::ScopedEnv;
using testing::ScratchDir;

// A provider with a fixed answer that notes when it is asked.
class ScriptedProvider final : public ProvideCredentials {
public:
    // Holds a reference to the caller's vector rather than its own, so that vector must outlive
    // the provider; here the fixture outlives each test's chain.
    ScriptedProvider(std::string name, std::expected<Credentials, AuthError> answer, std::vector<std::string>& asked)
        : m_name(std::move(name)), m_answer(std::move(answer)), m_asked(asked) {}

    // The name is recorded before answering, so providers that answer with an error still appear
    // in m_asked.
    std::expected<Credentials, AuthError> provide_credentials(const util::CancelToken&) const override {
        m_asked.push_back(m_name);
        return m_answer;
    }

private:
    std::string m_name;
    std::expected<Credentials, AuthError> m_answer;
    std::vector<std::string>& m_asked;
};

class Chain : public ::testing::Test {
protected:
    // Runs once per suite. The variable must be set before init_from_env reads it, and the final 1
    // replaces any value already set, so debug lines from the orbo_auth::chain target reach the
    // sink.
    static void SetUpTestSuite() {
        ::setenv("ORBO_LOG", "orbo_auth::chain=debug", 1);
        util::log::init_from_env();
    }
    void SetUp() override {
        // The lambda holds this, so TearDown clears the sink before the fixture and its m_log go
        // away.
        util::log::set_sink_for_tests([this](std::string_view line) { m_log.emplace_back(line); });
    }
    void TearDown() override { util::log::set_sink_for_tests(nullptr); }

    OwnedCredentialsProvider scripted(std::string name, std::expected<Credentials, AuthError> answer) {
        return std::make_unique<ScriptedProvider>(std::move(name), std::move(answer), m_asked);
    }

    // The messages of the log lines, without time, level and target.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& line : m_log) {
            // Removes everything up to and including the first "] ", and one final character. For
            // a line of n characters with "]" at index e, the message spans indices e + 2 to n -
            // 2.
            const auto end = line.find("] ");
            out.push_back(line.substr(end + 2, line.size() - end - 3));
        }
        return out;
    }

    std::vector<std::string> m_asked;
    std::vector<std::string> m_log;
};

// The cache's not-loaded answer lets the chain move on to login, whose credentials come back as
// given. The third provider is never asked. Only the skipped answer is logged, once, at debug
// level under the chain target.
TEST_F(Chain, FirstCredentialsWin) {
    std::vector<OwnedCredentialsProvider> providers;
    providers.push_back(scripted("cache", std::unexpected(AuthError::credentials_not_loaded("nothing cached"))));
    providers.push_back(scripted("login", Credentials{"tok", 5, 6}));
    providers.push_back(scripted("never", Credentials{"other", std::nullopt, 0}));
    const CredentialsProviderChain chain(std::move(providers));

    auto got = chain.provide_credentials({});
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (Credentials{"tok", 5, 6}));
    EXPECT_EQ(m_asked, (std::vector<std::string>{"cache", "login"}));
    EXPECT_EQ(messages(), std::vector<std::string>{"Provider could not find credentials: nothing cached"});
    ASSERT_EQ(m_log.size(), 1u);
    EXPECT_NE(m_log[0].find(" DEBUG orbo_auth::chain] "), std::string::npos) << m_log[0];
}

// A Provider error from b ends the search and comes back with the same display and debug text. c
// is not asked, and only a's not-loaded reason is logged.
TEST_F(Chain, ProviderErrorsStopTheChainUnchanged) {
    std::vector<OwnedCredentialsProvider> providers;
    providers.push_back(scripted("a", std::unexpected(AuthError::credentials_not_loaded("a has none"))));
    providers.push_back(scripted("b", std::unexpected(AuthError::provider(util::Error("disk on fire")))));
    providers.push_back(scripted("c", Credentials{"tok", std::nullopt, 0}));
    const CredentialsProviderChain chain(std::move(providers));

    auto got = chain.provide_credentials({});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), "Credential provider encountered an error: disk on fire");
    EXPECT_EQ(got.error().debug(), R"(Provider("disk on fire"))");
    EXPECT_EQ(m_asked, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(messages(), std::vector<std::string>{"Provider could not find credentials: a has none"});
}

// An empty chain and a chain whose every provider reports not loaded both end in the same
// not-loaded error. Each skipped reason is logged in provider order.
TEST_F(Chain, ExhaustedChains) {
    const CredentialsProviderChain empty({});
    auto got = empty.provide_credentials({});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), "Credentials not loaded: exhausted all providers in chain");
    EXPECT_EQ(got.error().debug(), R"(CredentialsNotLoaded("exhausted all providers in chain"))");

    std::vector<OwnedCredentialsProvider> providers;
    providers.push_back(scripted("a", std::unexpected(AuthError::credentials_not_loaded("one"))));
    providers.push_back(scripted("b", std::unexpected(AuthError::credentials_not_loaded("two"))));
    got = CredentialsProviderChain(std::move(providers)).provide_credentials({});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().reason(), "exhausted all providers in chain");
    EXPECT_EQ(messages(), (std::vector<std::string>{"Provider could not find credentials: one",
                                                    "Provider could not find credentials: two"}));
}

// parse_credentials rejects both contents: one for text after the JSON, one for bytes before it.
// The chain must return that parse error as a Provider error rather than start a browser login.
// Nothing is printed or logged, and the file stays as written.
TEST_F(Chain, BrokenCacheFileStartsNoLogin) {
    const char* const contents[] = {
        R"({"access_token":"t","retrieved_at_timestamp":1} trailing)",
        "\xEF\xBB\xBF{\"access_token\":\"t\",\"retrieved_at_timestamp\":1}",
    };
    for (const char* content : contents) {
        SCOPED_TRACE(content);
        ScratchDir scratch;
        // Pointing HOME at the scratch directory makes the cache path resolve to the file written
        // on the next line.
        ScopedEnv home("HOME", scratch.path().c_str());
        const auto cache = scratch.write(".orbo/auth_token.json", content);
        auto printed = std::make_shared<std::string>();
        BrowserLoginOptions options;
        options.console = util::Console::into(printed);
        // A started login could wait up to five seconds, so the under-one-second check below shows
        // none was begun.
        options.wait_limit = std::chrono::seconds(5);

        auto provider = build_default_interactive_local(LoginDashboard{"https://app.example", {}}, options);
        ASSERT_TRUE(provider) << provider.error().report();
        const auto started = std::chrono::steady_clock::now();
        auto got = (*provider)->provide_credentials({});
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind(), AuthError::Kind::Provider);
        EXPECT_EQ(got.error().display(),
                  "Credential provider encountered an error: " + parse_credentials(content).error());
        EXPECT_TRUE(printed->empty());
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
        EXPECT_TRUE(messages().empty());
        EXPECT_EQ(*util::files::read_file(cache), content);
    }
}

// The cached token has no expiry, so it is returned as is and nothing is printed to the console.
TEST_F(Chain, DefaultChainUsesAValidCacheWithoutLogin) {
    ScratchDir scratch;
    ScopedEnv home("HOME", scratch.path().c_str());
    scratch.write(".orbo/auth_token.json",
                  R"({"access_token":"cached","expires_in_secs":null,"retrieved_at_timestamp":1})");
    auto printed = std::make_shared<std::string>();
    BrowserLoginOptions options;
    options.console = util::Console::into(printed);
    auto got =
        (*build_default_interactive_local(LoginDashboard{"https://app.example", {}}, options))->provide_credentials({});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->access_token, "cached");
    EXPECT_TRUE(printed->empty());
}

}  // namespace
}  // namespace orbo::auth
