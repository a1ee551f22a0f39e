/*
 * Runs the init command end to end against a fixture that supplies a token cache, a fake control
 * plane and a scripted terminal. Each test first writes, removes or leaves the config file, then
 * calls run_init with the keys to type. It then checks three things: what the command printed into
 * m_out, what the terminal echoed back as questions, and which control-plane methods were called.
 * Together the cases cover declining or accepting an override of an existing file, starting
 * afresh, a wizard that gives up, non-interactive failures and a failed login.
 */
#include "cli/init_command.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/wizard_fixture.hpp"

namespace orbo::cli {
namespace {

using sdk::internal::config::OrboCLIConfig;
using sdk::internal::test::wire_deployment;
using sdk::internal::test::wire_organization;
using sdk::internal::test::wire_space;
using DT = wire::common::v1::DeploymentType;

// A home with a valid token cache, the fake control plane as both built-in
// services, and what the command printed.
class InitCommand : public sdk::internal::test::WizardTest {
protected:
    // Every test starts with one organization, one shared deployment and one space that sits on
    // that deployment, so each list the wizard fetches has a single entry unless a test changes
    // it.
    InitCommand() {
        organizations({wire_organization("org-7", "Research", "research")});
        shared_deployments({wire_deployment("deploy-42", "dataplane-hosted", DT::Shared)});
        spaces({wire_space("space-1", "main", "deploy-42")});
    }

    // A new ScriptedTerminal is made for each run and kept in m_keys so questions() can read its
    // echo afterwards. With interactive set to false, the terminal reports it is not a terminal,
    // which the Failures test relies on. The console writes into the shared m_out string.
    util::Result<InitEnd> run_init(InitMode mode, std::string keys, bool interactive = true) {
        m_keys = std::make_unique<orbo::testing::ScriptedTerminal>(std::move(keys), interactive);
        InitEnvironment environment{*m_keys, production(), local()};
        const CommandContext context{util::Console::into(m_out), util::CancelToken()};
        return run_init_command(mode, context, environment);
    }

    // std::exchange empties the buffer, so each call sees only what was printed since the previous
    // call; the case loops depend on this to compare one iteration at a time.
    std::string out() { return std::exchange(*m_out, {}); }
    // Needs a prior run_init, because m_keys is null until then.
    std::string questions() const { return m_keys->output(); }

    // Parent directories are created first because the home may not have the config directory yet.
    // EXPECT rather than ASSERT lets a failed write be reported while still returning the path.
    std::filesystem::path write_config(const std::string& text) {
        const auto path = sdk::internal::config::config_path();
        std::filesystem::create_directories(path.parent_path());
        EXPECT_TRUE(util::files::atomic_write(path, text, 0600).has_value());
        return path;
    }

    std::shared_ptr<std::string> m_out = std::make_shared<std::string>();
    std::unique_ptr<orbo::testing::ScriptedTerminal> m_keys;
};

TEST_F(InitCommand, ANoLeavesTheFileAsItWasAndPrintsIt) {
    // Written by hand: a comment, an unknown key, no endpoints.
    const std::string text = "# mine\ndefault_organization:\n  name: Research\nextra: 1\n";
    const auto path = write_config(text);
    // Loaded before any run, so its display() is the expected listing of a hand-written file that
    // has a comment, an unknown key and no endpoints.
    const auto loaded = OrboCLIConfig::new_();
    ASSERT_TRUE(loaded.has_value());
    // The modification time is captured to prove that answering no never rewrites the file, even
    // with identical text.
    const auto written = std::filesystem::last_write_time(path);
    struct Case {
        InitMode mode;
        std::string printed;
    };
    const Case cases[] = {
        {InitMode::Standard, "Configuring production environment...\nExisting config detected\nConfiguration:\n"},
        {InitMode::Development,
         "Configuring development environment...\nExisting config detected\nDevelopment configuration:\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.printed);
        // "n" answers the override question, which reads the same in both modes.
        const auto ended = run_init(c.mode, "n");

        ASSERT_TRUE(ended.has_value()) << ended.error().message();
        EXPECT_EQ(*ended, InitEnd::Configured);
        EXPECT_EQ(out(), c.printed + loaded->display() + "\n");
        // The "\r\x1b[J" shows the prompt line is erased and rewritten with the chosen answer.
        EXPECT_EQ(questions(), "Would you like to override it? [y/n] \r\x1b[JWould you like to override it? no\n");
        EXPECT_EQ(util::files::read_file(path).value_or(""), text);
        EXPECT_EQ(std::filesystem::last_write_time(path), written);
    }
    // Declining reaches no control-plane method in either mode.
    EXPECT_TRUE(methods().empty());
}

TEST_F(InitCommand, AYesHandsTheExistingConfigurationToTheWizard) {
    // The file has an organization and a space but no default deployment (the std::nullopt).
    write_config(sdk::internal::test::yaml({production(),
                                            {"Research", "org-7", "research"},
                                            std::nullopt,
                                            sdk::internal::config::SpaceIdentifier{"main", "space-1"}}));

    // The first y accepts the override; the others answer the wizard's questions about reusing
    // saved values, one of which is the space question checked below.
    const auto ended = run_init(InitMode::Standard, "yyy");

    ASSERT_TRUE(ended.has_value()) << ended.error().message();
    const auto saved = OrboCLIConfig::new_();
    ASSERT_TRUE(saved.has_value());
    // The missing deployment is filled with the only shared deployment the fake offers.
    EXPECT_EQ(saved->default_deployment,
              (sdk::internal::config::DeploymentIdentifier{"dataplane-hosted", "deploy-42"}));
    EXPECT_EQ(out(), "Configuring production environment...\nExisting config detected\nConfiguration:\n" +
                         saved->display() + "\n");
    EXPECT_NE(questions().find("Found existing default space name (main), would you like to use it? yes\n"),
              std::string::npos);
    // Only the shared-deployment listing is called, because the organization and the space were
    // taken from the file.
    EXPECT_EQ(methods(), std::vector<std::string>{sdk::internal::test::k_list_shared_deployments});
}

TEST_F(InitCommand, WithoutAFileOrWithAnUnreadableOneTheSetUpStartsAfresh) {
    struct Case {
        const char* name;
        std::optional<std::string> file;
        std::string printed;
    };
    const Case cases[] = {
        {"no file", std::nullopt, "Configuring production environment...\n"},
        {"no organization", "service:\n  frontend_url: x\n",
         "Configuring production environment...\nCould not retrieve config (Config parsing error)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removed before every case, so the first case has no file and the second writes its own.
        std::filesystem::remove(sdk::internal::config::config_path());
        if (c.file) write_config(*c.file);

        // Enter, the ANSI down-arrow sequence, then Enter: the keys the wizard's selections read,
        // with no y or n, since neither case asks about overriding.
        const auto ended = run_init(InitMode::Standard, "\r\x1b[B\r");

        ASSERT_TRUE(ended.has_value()) << ended.error().message();
        EXPECT_EQ(*ended, InitEnd::Configured);
        const OrboCLIConfig expected{production(),
                                     {"Research", "org-7", "research"},
                                     sdk::internal::config::DeploymentIdentifier{"dataplane-hosted", "deploy-42"},
                                     sdk::internal::config::SpaceIdentifier{"main", "space-1"}};
        // An unparsable file only adds its error line; the run still configures from scratch.
        EXPECT_EQ(out(), c.printed + "Configuration:\n" + expected.display() + "\n");
        EXPECT_EQ(questions().find("[y/n]"), std::string::npos);
        // The file is rewritten in full with the configuration the wizard produced.
        EXPECT_EQ(file_now(), sdk::internal::test::yaml(expected));
    }
}

TEST_F(InitCommand, AGiveUpIsItsOwnEndAndPrintsNothingMore) {
    // The wizard needs the shared deployments, so failing that listing makes it give up.
    fail(sdk::internal::test::k_list_shared_deployments, grpc::StatusCode::UNAVAILABLE, "down");

    const auto ended = run_init(InitMode::Standard, "\r");

    ASSERT_TRUE(ended.has_value()) << ended.error().message();
    // Giving up is a successful result with its own end value, not an error.
    EXPECT_EQ(*ended, InitEnd::GaveUp);
    EXPECT_EQ(out(),
              "Configuring production environment...\n"
              "\nUnable to retrieve shared deployments.\n"
              "Please try again later.\n"
              "\nExiting initialization. You can run 'orbo init' again later.\n");
}

TEST_F(InitCommand, Failures) {
    // No terminal: the command's own question fails with the prompt's text...
    write_config("default_organization:\n  name: Research\n");
    // With an existing file and no terminal, the override question is the first thing that fails.
    auto unasked = run_init(InitMode::Standard, "y", /*interactive=*/false);
    ASSERT_FALSE(unasked.has_value());
    EXPECT_EQ(unasked.error().message(), "IO error: not a terminal");
    EXPECT_EQ(out(), "Configuring production environment...\nExisting config detected\n");

    // ...while the wizard's fail as its own error.
    std::filesystem::remove(sdk::internal::config::config_path());
    // With no file, there is no override question, so the non-interactive terminal first fails
    // inside the wizard.
    auto wizard = run_init(InitMode::Development, "\r", /*interactive=*/false);
    ASSERT_FALSE(wizard.has_value());
    EXPECT_EQ(wizard.error().message(), "Interactive input error");
    EXPECT_EQ(out(), "Configuring development environment...\n");
    // Neither failure reached the control plane.
    EXPECT_TRUE(methods().empty());
}

TEST_F(InitCommand, ALoginFailureEndsTheCommandBeforeAnyOutput) {
    // Only constructing a FakeControlPlane with the broken token cache is needed for login to
    // fail; the object is never passed to run_init.
    sdk::internal::test::FakeControlPlane broken(sdk::internal::test::k_broken_token_cache);

    const auto ended = run_init(InitMode::Standard, "");

    ASSERT_FALSE(ended.has_value());
    EXPECT_EQ(ended.error().message(), sdk::internal::test::k_broken_cache_error);
    // Not even the "Configuring" header is printed, so the login happens before any output.
    EXPECT_EQ(out(), "");
}

}  // namespace
}  // namespace orbo::cli
