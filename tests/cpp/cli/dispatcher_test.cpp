/*
 * Runs whole commands through parse_cli and exec with HOME pointed at an empty scratch directory,
 * so the real user's files are never read or written. Each test builds its argument list, lets
 * parsed add the program name, then checks the returned error, the text the console captured, and
 * what exists under the scratch home. Commands that need the configuration must fail before
 * printing anything. Logout must leave an existing token cache untouched, examples must work
 * without configuration, and a login cancelled in advance must return quickly without storing a
 * token.
 */
#include "cli/dispatcher.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "util/files.hpp"

namespace orbo::cli {
namespace {

namespace fs = std::filesystem;
using orbo::testing::ScopedEnv;
using orbo::testing::ScratchDir;

// The message is compared literally, so it must stay the same whatever HOME points to.
constexpr const char* k_missing_config = "Missing config at `~/.orbo/config.yaml`: please run `orbo init`";

// Adds the program name as the first token, as a real argv would have, and parses with default
// colours. A parse failure is recorded as a test failure carrying the parser's text. A default Cli
// is then returned, so the calling test carries on instead of stopping.
Cli parsed(std::vector<std::string> tokens) {
    tokens.insert(tokens.begin(), "orbo");
    auto cli = parse_cli(tokens, args::Colours{});
    EXPECT_TRUE(cli.has_value()) << (cli ? "" : cli.error().text);
    return cli ? std::move(*cli) : Cli{};
}

// A home without a configuration file, and a console that records what the
// command printed.
class Dispatch : public ::testing::Test {
protected:
    ScratchDir m_home;
    // Declared after m_home because members are built in declaration order, so the scratch
    // directory exists before HOME is set to its path.
    ScopedEnv m_home_env{"HOME", m_home.path().c_str()};
    // Shared with the console inside m_context, so a test can read what the command printed after
    // exec returns.
    std::shared_ptr<std::string> m_printed = std::make_shared<std::string>();
    CommandContext m_context{util::Console::into(m_printed), util::CancelToken()};
};

TEST_F(Dispatch, CommandsOnTheConfigurationFailWithoutItAndPrintNothing) {
    // Each entry needs at least two tokens, because the trace below reads tokens[1].
    const std::vector<std::vector<std::string>> commands = {
        {"run", "job.py", "--name", "x"},
        {"spaces", "list"},
        {"spaces", "create", "--name", "s"},
        {"spaces", "show", "--id", "space-1"},
        {"deployments", "list"},
        {"deployments", "create", "--name", "d"},
        {"deployments", "delete", "--id", "deploy-1"},
        {"deployments", "show"},
    };
    for (const auto& tokens : commands) {
        SCOPED_TRACE(tokens.front() + " " + tokens[1]);
        auto outcome = exec(parsed(tokens), m_context);
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().message(), k_missing_config);
        // m_printed is never cleared between commands, so this also proves that no earlier command
        // in the list printed anything.
        EXPECT_EQ(*m_printed, "");
    }
    // A failing command must not create the configuration folder as a side effect.
    EXPECT_FALSE(fs::exists(m_home.path() / ".orbo"));
}

TEST_F(Dispatch, LogoutFailsAndLeavesTheTokenCacheAsItWas) {
    // A small cache whose exact bytes and modification time are compared again after logout.
    const std::string cache = R"({"access_token":"t","expires_in_secs":null,"retrieved_at_timestamp":1})";
    const fs::path path = m_home.write(".orbo/auth_token.json", cache);
    // Taken before exec, so a rewrite with identical bytes would still show up as a changed
    // timestamp.
    const auto written = fs::last_write_time(path);

    auto outcome = exec(parsed({"auth", "logout"}), m_context);

    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message(), "not yet implemented: Logout functionality not yet implemented");
    // Only the single message is expected, with no chained causes.
    EXPECT_EQ(outcome.error().causes(), std::vector<std::string>{});
    EXPECT_EQ(util::files::read_file(path).value_or("<unreadable>"), cache);
    EXPECT_EQ(fs::last_write_time(path), written);
    EXPECT_EQ(*m_printed, "");
}

TEST_F(Dispatch, ExamplesNeedNoConfiguration) {
    // Neither folder exists yet, so the command must create the whole path.
    const fs::path folder = m_home.path() / "projects" / "starter";
    auto outcome = exec(parsed({"examples", folder.string()}), m_context);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_TRUE(fs::is_regular_file(folder / "helloworld" / "helloworld.py"));
    // Only the presence of output is checked here; examples_test compares the exact text.
    EXPECT_NE(*m_printed, "");
}

// A login that Ctrl-C has already cancelled prints the address, gives up at
// once and stores nothing.
TEST_F(Dispatch, CancelledLoginEndsAtOnceAndStoresNothing) {
    // Cancelling before exec means the login finds the token already cancelled from its first
    // check.
    m_context.cancel.cancel();
    const auto started = std::chrono::steady_clock::now();

    auto outcome = exec(parsed({"auth", "login"}), m_context);

    // The two-second bound fails a login that keeps waiting for a browser callback instead of
    // honouring the cancel.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message(),
              "Credential provider encountered an error: error in callback server: Operation cancelled");
    // Only the prefix up to callback_port= is compared, so the port value itself is left
    // unchecked.
    EXPECT_TRUE(
        m_printed->starts_with("To complete your login, open this address in your browser: "
                               "https://app.corvane.cloud/cli-login?callback_port="))
        << *m_printed;
    EXPECT_FALSE(fs::exists(m_home.path() / ".orbo" / "auth_token.json"));
}

}  // namespace
}  // namespace orbo::cli
