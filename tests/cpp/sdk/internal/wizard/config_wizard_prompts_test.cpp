// The endpoint, organization and space stages of the set-up wizard, each on
// its own.

#include <gtest/gtest.h>

#include "sdk/internal/config/endpoints.hpp"
#include "support/wizard_fixture.hpp"

namespace orbo::sdk::internal::test {
namespace {

using DT = wire::common::v1::DeploymentType;

// Organization id "org-7" is what the space tests expect to see encoded in the ListSpacesRequest,
// so changing it means changing those expectations too.
const config::OrganizationIdentifier k_research{"Research", "org-7", "research"};
// The wizard's own personal account has no id or slug at all (nullopt), unlike a "Personal
// Account" that comes back in a listing reply with empty strings.
const config::OrganizationIdentifier k_personal{"Personal Account", std::nullopt, std::nullopt};
// Its id "deploy-42" is the deployment the space tests filter on; spaces listed under any other
// id, including "Deploy-42", are left out.
const config::DeploymentIdentifier k_hosted{"dataplane-hosted", "deploy-42"};

// Builds an existing configuration that already has k_research and k_hosted, so only the space
// varies between the "existing default space" cases.
config::OrboCLIConfig existing_with(std::optional<config::SpaceIdentifier> space) {
    return {{"http://cp", "http://fe"}, k_research, k_hosted, std::move(space)};
}

// ------------------------------------------------------------------ endpoints

TEST(PromptService, IsTheProductionPairWithoutAQuestion) {
    // No keys are scripted, and the terminal and console outputs are both checked empty below, so
    // the production pair must be returned without any drawing or printing.
    orbo::testing::ScriptedTerminal terminal("");
    util::Prompter prompter(terminal);
    auto sink = std::make_shared<std::string>();
    const auto out = util::Console::into(sink);
    wizard::WizardContext context{prompter, out, {}};

    const auto service = prompt_service(context);

    ASSERT_TRUE(service.has_value());
    EXPECT_EQ(service->controlplane_url, config::k_production_controlplane_url);
    EXPECT_EQ(service->frontend_url, config::k_production_frontend_url);
    EXPECT_EQ(terminal.output(), "");
    EXPECT_EQ(*sink, "");
}

// Each case gives the scripted keys, the endpoints expected back, and one line that must show up
// in the terminal output as the echoed final answer.
TEST(PromptServiceDev, MenuOfTheBuiltInPairsAndCustomAnswersTakenAsTyped) {
    const config::OrboServiceConfig local{"http://localhost:50051", "http://localhost:3000"};
    const config::OrboServiceConfig production{"https://api.corvane.cloud", "https://app.corvane.cloud"};
    struct Case {
        const char* name;
        std::string keys;
        config::OrboServiceConfig expected;
        const char* answer_line;
    };
    // The custom cases check the last question's echoed answer, not the menu's. The two "k" keys
    // plus one down arrow together land on Custom URLs, whereas one down arrow alone reaches
    // Production. The typed values are returned unchanged even though neither is a URL.
    const Case cases[] = {
        {"enter at once", "\r", local,
         "Select your endpoint configuration: Local development (http://localhost:50051, http://localhost:3000)\n"},
        {"production", "\x1b[B\r", production,
         "Select your endpoint configuration: Production cloud (https://api.corvane.cloud, "
         "https://app.corvane.cloud)\n"},
        {"custom, both defaults", "\x1b[B\x1b[B\r\r\r", local, "Enter frontend URL: http://localhost:3000\n"},
        {"custom, typed without checks",
         "kk\x1b[B\r"
         "cp.example:1\r"
         "not a url\r",
         {"cp.example:1", "not a url"},
         "Enter controlplane URL: cp.example:1\n"},
    };
    // Every case gets a fresh terminal, prompter and console sink, so no keys or output carry over
    // from one case to the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        orbo::testing::ScriptedTerminal terminal(c.keys);
        util::Prompter prompter(terminal);
        auto sink = std::make_shared<std::string>();
        const auto out = util::Console::into(sink);
        wizard::WizardContext context{prompter, out, {}};

        const auto service = prompt_service_dev(context);

        ASSERT_TRUE(service.has_value()) << service.error().debug();
        EXPECT_EQ(*service, c.expected);
        // The menu is drawn with the first item, local development, marked by ">", whichever item
        // the keys go on to choose.
        EXPECT_NE(terminal.output().find("Select your endpoint configuration:\n"
                                         "> Local development (http://localhost:50051, http://localhost:3000)\n"
                                         "  Production cloud (https://api.corvane.cloud, https://app.corvane.cloud)\n"
                                         "  Custom URLs (enter your own)"),
                  std::string::npos)
            << terminal.output();
        EXPECT_NE(terminal.output().find(c.answer_line), std::string::npos) << terminal.output();
        // No scripted key may be left over and raw mode must be off again, so the dialog read
        // exactly its input and restored the terminal.
        EXPECT_EQ(terminal.unread_bytes(), 0u);
        EXPECT_FALSE(terminal.in_raw_mode());
        // Menus and questions go to the terminal only; nothing is printed to the console sink.
        EXPECT_EQ(*sink, "");
    }
}

// Whatever standard output still holds must not end up below the menu.
TEST(PromptServiceDev, FlushesTheConsoleBeforeDrawingTheMenu) {
    orbo::testing::ScriptedTerminal terminal("\r");
    util::Prompter prompter(terminal);
    std::optional<std::string> drawn_at_flush;
    // The flush callback records the terminal output at the moment of the flush; that it is still
    // empty proves the flush came before the menu was drawn.
    const util::Console out([](std::string_view) { return true; }, false, [&] { drawn_at_flush = terminal.output(); });
    wizard::WizardContext context{prompter, out, {}};

    ASSERT_TRUE(prompt_service_dev(context).has_value());
    EXPECT_EQ(drawn_at_flush, std::optional<std::string>(""));
    // A non-empty final output confirms the menu really was drawn after the flush, so the empty
    // snapshot above is not simply a run that never drew anything.
    EXPECT_NE(terminal.output(), "");
}

TEST(PromptServiceDev, CustomQuestionsOfferTheLocalUrls) {
    // Two down arrows reach Custom URLs, then two Enters accept both offered defaults.
    orbo::testing::ScriptedTerminal terminal("\x1b[B\x1b[B\r\r\r");
    util::Prompter prompter(terminal);
    auto sink = std::make_shared<std::string>();
    const auto out = util::Console::into(sink);
    wizard::WizardContext context{prompter, out, {}};

    ASSERT_TRUE(prompt_service_dev(context).has_value());
    // Each default appears in brackets after the question, and Enter on an empty line takes it,
    // which is why the "both defaults" case above yields the local pair.
    EXPECT_NE(terminal.output().find("Enter controlplane URL [http://localhost:50051]: "), std::string::npos);
    EXPECT_NE(terminal.output().find("Enter frontend URL [http://localhost:3000]: "), std::string::npos);
}

TEST(PromptServiceDev, WithoutATerminalFailsBeforeAnyQuestion) {
    // The terminal is marked non-interactive, so the prompter fails at the first question even
    // though a key is scripted.
    orbo::testing::ScriptedTerminal terminal("\r", /*interactive=*/false);
    util::Prompter prompter(terminal);
    auto sink = std::make_shared<std::string>();
    const auto out = util::Console::into(sink);
    wizard::WizardContext context{prompter, out, {}};

    const auto service = prompt_service_dev(context);

    ASSERT_FALSE(service.has_value());
    EXPECT_EQ(service.error().kind(), config::OrboConfigError::Kind::InteractiveConfigError);
    EXPECT_EQ(service.error().display(), "Interactive input error");
    EXPECT_EQ(service.error().prompt_text(), "IO error: not a terminal");
    // Nothing was drawn and raw mode was never entered, so the check for a terminal runs before
    // any drawing or mode switch.
    EXPECT_EQ(terminal.output(), "");
    EXPECT_EQ(terminal.raw_mode_entries(), 0);
}

// --------------------------------------------------------------- organization

using PromptOrganization = WizardTest;

// The reply order is kept (Zeta, then the reply's Personal Account, then Alpha) and the wizard's
// own personal account is added as the last item, so the menu has four lines.
TEST_F(PromptOrganization, OffersTheReplyInOrderAndThePersonalAccountLast) {
    organizations({wire_organization("org-1", "Zeta", "zeta"), wire_organization("", "Personal Account", ""),
                   wire_organization("org-3", "Alpha", "alpha")});
    struct Case {
        std::string keys;
        config::OrganizationIdentifier expected;
    };
    // Enter takes the marked first item, a down arrow takes the reply's entry, and an up arrow
    // from the first item wraps to the last one, which is the appended k_personal.
    const Case cases[] = {
        {"\r", {"Zeta", "org-1", "zeta"}},
        // The reply's own "Personal Account" keeps its empty id and slug.
        {"\x1b[B\r", {"Personal Account", "", ""}},
        {"\x1b[A\r", k_personal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        const auto chosen = with_context(c.keys, [&](wizard::WizardContext& context) {
            return prompt_organization(production(), std::nullopt, context);
        });
        ASSERT_TRUE(chosen.has_value()) << chosen.error().debug();
        EXPECT_EQ(*chosen, c.expected);
        EXPECT_NE(drawn().find("Choose your default organization:\n> Zeta\n  Personal Account\n  Alpha\n"
                               "  Personal Account"),
                  std::string::npos)
            << drawn();
    }
    // One request each, with the token and an empty body.
    const auto all = calls();
    // Three cases make three runs, and each run lists the organizations exactly once.
    ASSERT_EQ(all.size(), 3u);
    for (const auto& call : all) {
        EXPECT_EQ(call.method, k_list_organizations);
        EXPECT_EQ(call.request, "");
    }
    // The recorded gRPC metadata shows the bearer token the fixture supplies, attached to the list
    // request.
    const auto recorded = m_plane.server.calls();
    EXPECT_EQ(recorded.front().metadata.find("authorization")->second, "Bearer tok-abc");
}

// With an empty reply only the appended personal account is offered, and it is already marked, so
// a single Enter picks it.
TEST_F(PromptOrganization, WithoutOrganizationsThePersonalAccountIsTheOnlyItemAndPreselected) {
    organizations({});
    const auto chosen = with_context(
        "\r", [&](wizard::WizardContext& context) { return prompt_organization(production(), std::nullopt, context); });
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(*chosen, k_personal);
    EXPECT_NE(drawn().find("Choose your default organization:\n> Personal Account"), std::string::npos) << drawn();
}

// Both an organization with ids and the id-less personal account can be kept. A "y" is echoed as
// "yes", and no request of any kind is made.
TEST_F(PromptOrganization, AYesKeepsTheExistingOneWithoutLoginOrRequest) {
    for (const auto& organization : {k_research, k_personal}) {
        SCOPED_TRACE(organization.name);
        const config::OrboCLIConfig existing{{"http://cp", "http://fe"}, organization, std::nullopt, std::nullopt};
        const auto chosen = with_context(
            "y", [&](wizard::WizardContext& context) { return prompt_organization(production(), existing, context); });
        ASSERT_TRUE(chosen.has_value());
        EXPECT_EQ(*chosen, organization);
        EXPECT_NE(drawn().find("Found existing default organization name (" + organization.name +
                               "), would you like to use it? yes\n"),
                  std::string::npos)
            << drawn();
    }
    // methods() covers every call the fixture's control plane received, so an empty list means
    // neither organization listing nor anything else was requested.
    EXPECT_TRUE(methods().empty());
}

// Declining the existing organization falls back to the listing menu, where Enter picks the first
// reply entry.
TEST_F(PromptOrganization, ANoListsTheOrganizations) {
    organizations({wire_organization("org-1", "Zeta", "zeta")});
    const config::OrboCLIConfig existing{{"http://cp", "http://fe"}, k_research, std::nullopt, std::nullopt};
    const auto chosen = with_context(
        "n\r", [&](wizard::WizardContext& context) { return prompt_organization(production(), existing, context); });
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(*chosen, (config::OrganizationIdentifier{"Zeta", "org-1", "zeta"}));
    EXPECT_EQ(methods(), std::vector<std::string>{k_list_organizations});
}

// A refused listing becomes a GeneralError whose cause holds the gRPC status text.
TEST_F(PromptOrganization, FailuresAndTheirTexts) {
    fail(k_list_organizations, grpc::StatusCode::PERMISSION_DENIED, "not yours");
    auto refused = with_context(
        "", [&](wizard::WizardContext& context) { return prompt_organization(production(), std::nullopt, context); });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), config::OrboConfigError::Kind::GeneralError);
    EXPECT_EQ(refused.error().display(), "Failed to get organizations");
    EXPECT_EQ(refused.error().to_error().causes(),
              std::vector<std::string>{status_text("PermissionDenied", "not yours")});

    // Nothing listens on the port of a server that has gone.
    std::string gone_url;
    {
        // The server is destroyed at the end of this block, so its URL now points at a port
        // nothing listens on.
        orbo::testing::FakeGrpcServer gone;
        gone_url = gone.url();
    }
    auto unreachable = with_context("", [&](wizard::WizardContext& context) {
        return prompt_organization({gone_url, "https://app.example.com"}, std::nullopt, context);
    });
    ASSERT_FALSE(unreachable.has_value());
    // A connection failure is reported under the client-construction message, not under the
    // listing message used above.
    EXPECT_EQ(unreachable.error().display(), "Failed to get user service client");
    EXPECT_EQ(unreachable.error().to_error().causes().at(0), "Failed to connect to endpoint " + gone_url);

    // The refused request above is the only one that arrived.
    EXPECT_EQ(methods().size(), 1u);
}

// A control plane with a broken token cache makes building the credentials fail, so the error
// comes before any call reaches its server.
TEST_F(PromptOrganization, WithoutCredentialsFailsBeforeAnyRequest) {
    FakeControlPlane broken(k_broken_token_cache);  // its home replaces this test's
    auto failed = with_context("", [&](wizard::WizardContext& context) {
        return prompt_organization(broken.service(), std::nullopt, context);
    });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), config::OrboConfigError::Kind::GeneralError);
    EXPECT_EQ(failed.error().display(), "Failed to get user service client");
    EXPECT_EQ(failed.error().to_error().causes().at(0), k_broken_cache_error);
    EXPECT_TRUE(broken.server.calls().empty());
}

// Shows the order of steps when there is no terminal: a confirmation comes before any request,
// while a listing request comes before the menu.
TEST_F(PromptOrganization, WithoutATerminal) {
    organizations({wire_organization("org-1", "Zeta", "zeta")});
    const config::OrboCLIConfig existing{{"http://cp", "http://fe"}, k_research, std::nullopt, std::nullopt};

    // The confirmation fails before anything else happens...
    auto asked = with_context(
        "y", [&](wizard::WizardContext& context) { return prompt_organization(production(), existing, context); },
        /*interactive=*/false);
    // The yes/no question for the existing organization is the first step, and it fails before any
    // request is sent.
    ASSERT_FALSE(asked.has_value());
    EXPECT_EQ(asked.error().prompt_text(), "IO error: not a terminal");
    EXPECT_TRUE(methods().empty());

    // ...while without an existing one the request is made and the menu fails.
    auto listed = with_context(
        "\r", [&](wizard::WizardContext& context) { return prompt_organization(production(), std::nullopt, context); },
        /*interactive=*/false);
    // With no existing organization, the listing succeeds first and only drawing the menu fails,
    // hence the one recorded call below.
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().kind(), config::OrboConfigError::Kind::InteractiveConfigError);
    EXPECT_EQ(listed.error().prompt_text(), "IO error: not a terminal");
    EXPECT_EQ(methods(), std::vector<std::string>{k_list_organizations});
}

// ---------------------------------------------------------------------- space

using PromptSpace = WizardTest;

// Spaces are kept only when their deployment id matches exactly: "deploy-9" and the differently
// cased "Deploy-42" are dropped, and both "main" spaces stay.
TEST_F(PromptSpace, OffersOnlyTheSpacesOfTheDeploymentWithNothingPreselected) {
    spaces({wire_space("space-1", "main", "deploy-42"), wire_space("space-2", "other", "deploy-9"),
            wire_space("space-3", "main", "deploy-42"), wire_space("space-4", "near", "Deploy-42")});
    // Enter does nothing until an item is marked; of two "main" the index decides.
    const auto chosen = with_context("\r\x1b[B\x1b[B\r", [&](wizard::WizardContext& context) {
        return prompt_default_space_with_deployment(std::nullopt, k_hosted, production(), k_research, context);
    });
    ASSERT_TRUE(chosen.has_value()) << chosen.error().debug();
    EXPECT_EQ(*chosen, (config::SpaceIdentifier{"main", "space-3"}));
    EXPECT_NE(drawn().find("Choose your default space:\n  main\n  main"), std::string::npos) << drawn();
    EXPECT_EQ(drawn().find("other"), std::string::npos);
    EXPECT_EQ(drawn().find("near"), std::string::npos);
    EXPECT_EQ(printed(), "");
    // Listing is announced through the log records only, while printed() stays empty.
    EXPECT_EQ(m_records.take(), std::vector<std::string>{"INFO Listing spaces in your organization..."});
    // The request carries the organization id "org-7" taken from k_research.
    EXPECT_EQ(calls().at(0).request, wire::encode(wire::space::v1::ListSpacesRequest{"org-7"}));
}

// Without a deployment there is no filter, so a space whose deployment id is empty is offered too.
// An up arrow with nothing marked reaches the last item.
TEST_F(PromptSpace, WithoutADeploymentEverySpaceIsOffered) {
    spaces({wire_space("space-1", "main", "deploy-42"), wire_space("space-2", "other", "")});
    const auto chosen = with_context("\x1b[A\r", [&](wizard::WizardContext& context) {
        return prompt_default_space_with_deployment(std::nullopt, std::nullopt, production(), k_research, context);
    });
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(*chosen, (config::SpaceIdentifier{"other", "space-2"}));
    EXPECT_NE(drawn().find("Choose your default space:\n  main\n  other"), std::string::npos) << drawn();
}

// The create flow starts both when the organization has no spaces and when the deployment filter
// leaves none, and each case has its own heading.
TEST_F(PromptSpace, CreatesOneWhenNoneIsOffered) {
    struct Case {
        const char* name;
        std::vector<wire::common::v1::Space> listed;
        std::optional<config::DeploymentIdentifier> deployment;
        std::string heading;
    };
    const Case cases[] = {
        {"no space at all", {}, k_hosted, "\nNo spaces found in your organization.\n"},
        {"none on the deployment",
         {wire_space("space-2", "other", "deploy-9")},
         k_hosted,
         "\nNo spaces found for the selected deployment.\n"},
        {"no space and no deployment", {}, std::nullopt, "\nNo spaces found in your organization.\n"},
    };
    // One create reply is registered for all cases; each case only swaps the listing reply before
    // running.
    wire::space::v1::CreateSpaceResponse created;
    created.space = wire_space("space-9", "mine-1", "deploy-42");
    reply(k_create_space, created);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        spaces(c.listed);
        const auto before = calls().size();
        // An empty name is refused and the question asked again.
        const auto chosen = with_context("\rmine\r", [&](wizard::WizardContext& context) {
            return prompt_default_space_with_deployment(std::nullopt, c.deployment, production(), k_research, context);
        });
        ASSERT_TRUE(chosen.has_value()) << chosen.error().debug();
        // The control plane's name, not the typed one.
        EXPECT_EQ(*chosen, (config::SpaceIdentifier{"mine-1", "space-9"}));
        EXPECT_EQ(printed(), c.heading +
                                 "To run jobs, you'll need to create a space first.\n"
                                 "Creating space 'mine'...\n"
                                 "Space 'mine-1' created successfully.\n");
        EXPECT_NE(drawn().find("Enter a name for your new space: mine\n"), std::string::npos) << drawn();
        EXPECT_EQ(terminal().unread_bytes(), 0u);
        const auto all = calls();
        // Each run adds exactly two calls, the listing and then the creation, so the creation is
        // the second of them.
        ASSERT_EQ(all.size(), before + 2);
        EXPECT_EQ(all[before + 1].method, k_create_space);
        // The deployment id goes into the create request only when a deployment was passed in;
        // otherwise it stays nullopt.
        wire::space::v1::CreateSpaceRequest expected{"mine", "org-7", std::nullopt};
        if (c.deployment) expected.deployment_id = c.deployment->id;
        EXPECT_EQ(all[before + 1].request, wire::encode(expected));
        // Clears the printed text so the next case's exact comparison starts from empty.
        take_printed();
    }
}

// Failures here are not errors: the result is a success holding no space, with guidance printed
// and the cause logged.
TEST_F(PromptSpace, AFailedListingOrCreationEndsWithoutASpace) {
    const std::string list_failure =
        "\n\u26a0\ufe0f  Unable to retrieve spaces for your organization.\n"
        "Please check your connection and try again.\n"
        "If the problem persists, you may need to create a space:\n"
        "  orbo spaces create --name <space-name>\n\n";

    fail(k_list_spaces, grpc::StatusCode::UNAVAILABLE, "down");
    auto unlisted = with_context("", [&](wizard::WizardContext& context) {
        return prompt_default_space_with_deployment(std::nullopt, k_hosted, production(), k_research, context);
    });
    ASSERT_TRUE(unlisted.has_value());
    EXPECT_EQ(*unlisted, std::nullopt);
    EXPECT_EQ(printed(), list_failure);
    // The log line repeats "Failed to list spaces" because an outer prefix is added to the message
    // of the listing error.
    EXPECT_EQ(m_records.take(),
              (std::vector<std::string>{
                  "INFO Listing spaces in your organization...",
                  "ERROR Failed to list spaces: Failed to list spaces: " + status_text("Unavailable", "down"),
              }));
    take_printed();

    // The personal account has no organization id: nothing can be listed.
    auto personal = with_context("", [&](wizard::WizardContext& context) {
        // k_personal has no organization id, so the listing fails before any request; the recorded
        // methods below still hold only the earlier refused call.
        return prompt_default_space_with_deployment(std::nullopt, k_hosted, production(), k_personal, context);
    });
    ASSERT_TRUE(personal.has_value());
    EXPECT_EQ(*personal, std::nullopt);
    EXPECT_EQ(printed(), list_failure);
    EXPECT_EQ(m_records.take().at(1),
              "ERROR Failed to list spaces: No organization id in the configuration: run `orbo init` and choose an "
              "organization");
    EXPECT_EQ(methods(), std::vector<std::string>{k_list_spaces});
    take_printed();

    spaces({});
    // With an empty listing the name question is asked at once, and the refused creation makes the
    // run skip space configuration instead of failing.
    fail(k_create_space, grpc::StatusCode::ALREADY_EXISTS, "taken");
    auto uncreated = with_context("mine\r", [&](wizard::WizardContext& context) {
        return prompt_default_space_with_deployment(std::nullopt, k_hosted, production(), k_research, context);
    });
    ASSERT_TRUE(uncreated.has_value());
    EXPECT_EQ(*uncreated, std::nullopt);
    EXPECT_EQ(printed(),
              "\nNo spaces found in your organization.\n"
              "To run jobs, you'll need to create a space first.\n"
              "Creating space 'mine'...\n"
              "Failed to create space. Skipping space configuration for now.\n"
              "You can run 'orbo init' again after creating a space.\n\n");
    EXPECT_EQ(m_records.take().at(1),
              "ERROR Failed to create space: Failed to create space: " + status_text("AlreadyExists", "taken"));
}

TEST_F(PromptSpace, TheExistingSpaceIsOfferedFirst) {
    spaces({wire_space("space-1", "main", "deploy-42")});
    // A yes keeps it even though it is on another deployment, and lists nothing.
    const auto kept = with_context("y", [&](wizard::WizardContext& context) {
        return prompt_default_space_with_deployment(existing_with(config::SpaceIdentifier{"old", "space-0"}),
                                                    config::DeploymentIdentifier{"x", "deploy-x"}, production(),
                                                    k_research, context);
    });
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(*kept, (config::SpaceIdentifier{"old", "space-0"}));
    EXPECT_NE(drawn().find("Found existing default space name (old), would you like to use it? yes\n"),
              std::string::npos);
    EXPECT_TRUE(methods().empty());

    // "n" drops the existing space and lists again. One down arrow marks the only matching space,
    // and Enter picks it.
    const auto replaced = with_context("n\x1b[B\r", [&](wizard::WizardContext& context) {
        return prompt_default_space_with_deployment(existing_with(config::SpaceIdentifier{"old", "space-0"}), k_hosted,
                                                    production(), k_research, context);
    });
    ASSERT_TRUE(replaced.has_value());
    EXPECT_EQ(*replaced, (config::SpaceIdentifier{"main", "space-1"}));

    // Without a default space there is nothing to confirm.
    const auto unasked = with_context("\x1b[B\r", [&](wizard::WizardContext& context) {
        // With no default space stored, no yes/no question is drawn and the listing menu follows
        // directly.
        return prompt_default_space_with_deployment(existing_with(std::nullopt), k_hosted, production(), k_research,
                                                    context);
    });
    ASSERT_TRUE(unasked.has_value());
    EXPECT_EQ(drawn().find("[y/n]"), std::string::npos);
}

TEST_F(PromptSpace, CtrlCAtTheNameQuestionStopsWithTheTokenCancelled) {
    spaces({});
    util::CancelToken seen;
    // Ctrl-C (0x03) arrives while "ab" is being typed as the new space's name, after an empty
    // listing.
    const auto stopped = with_context("ab\x03", [&](wizard::WizardContext& context) {
        // A copy of the context's cancel token is taken before the run and later reads as
        // cancelled, so copies see the same cancellation.
        seen = context.cancel;
        return prompt_default_space_with_deployment(std::nullopt, k_hosted, production(), k_research, context);
    });
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().prompt_text(), "IO error: interrupted");
    EXPECT_TRUE(seen.cancelled());
    EXPECT_FALSE(terminal().in_raw_mode());
    // The interrupt ends the run after the listing, so no creation request is sent.
    EXPECT_EQ(methods(), std::vector<std::string>{k_list_spaces});
}

}  // namespace
}  // namespace orbo::sdk::internal::test
