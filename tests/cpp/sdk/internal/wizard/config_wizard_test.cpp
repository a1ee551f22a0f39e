// Whole set-up runs: the stages in order, the file after each of them, the
// choices offered again from an existing configuration, and the give-ups.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "support/wizard_fixture.hpp"

namespace orbo::sdk::internal::test {
namespace {

using DT = wire::common::v1::DeploymentType;

const config::OrganizationIdentifier k_research{"Research", "org-7", "research"};
const config::OrganizationIdentifier k_lab{"Lab", "org-8", "lab"};
const config::DeploymentIdentifier k_hosted{"dataplane-hosted", "deploy-42"};
const config::DeploymentIdentifier k_old_deployment{"old-deployment", "deploy-1"};
const config::SpaceIdentifier k_main{"main", "space-1"};

// Built from config::config_path() at call time, so the expected records follow whatever path the
// fixture gives the configuration. The first save logs "created"; each later save in the same run
// logs "updated".
std::string created_record() { return "INFO Configuration file created at: " + config::config_path().string(); }
std::string updated_record() { return "INFO Configuration file updated at: " + config::config_path().string(); }

// Compared whole against take_printed(), so every line feed and space here must match the wizard's
// output exactly. Standard-mode give-ups use this text and the next one.
const std::string k_shared_failure_texts =
    "\nUnable to retrieve shared deployments.\n"
    "Please try again later.\n"
    "\nExiting initialization. You can run 'orbo init' again later.\n";
const std::string k_no_hosted_texts =
    "\nNo shared deployments found.\n"
    "Please contact an Corvane admin to create a shared deployment.\n"
    "\nExiting initialization. You can run 'orbo init' again after a shared deployment is created.\n";
// Only development-mode runs print this text, and it points at the init-dev command rather than
// init.
const std::string k_no_deployment_texts =
    "\nNo deployments found in your organization or available shared deployments.\n"
    "To get started, you'll need to create a deployment first:\n"
    "  orbo deployments create --name <deployment-name>\n"
    "\nExiting initialization. You can run 'orbo init-dev' again after creating a deployment.\n";

// Each standard-mode test starts from two organizations, three shared deployments (two of them
// named dataplane-hosted) and two spaces. Cases that need other replies reset one list through the
// same setter before running.
class StandardRun : public WizardTest {
protected:
    StandardRun() {
        organizations({wire_organization("org-7", "Research", "research"), wire_organization("org-8", "Lab", "lab")});
        // deploy-42 (Kubernetes) is listed before deploy-43 (Shared) under the same name. The
        // expectations pick k_hosted, deploy-42, so the first exact-name match wins whatever its
        // type.
        shared_deployments({wire_deployment("deploy-3", "shared-x", DT::Shared),
                            wire_deployment("deploy-42", "dataplane-hosted", DT::Kubernetes),
                            wire_deployment("deploy-43", "dataplane-hosted", DT::Shared)});
        // space-2 belongs to deploy-9, so once spaces are narrowed to deploy-42, main is the only
        // space offered.
        spaces({wire_space("space-1", "main", "deploy-42"), wire_space("space-2", "other", "deploy-9")});
    }
};

TEST_F(StandardRun, FreshSetUpSavesAfterTheOrganizationAndAtTheEnd) {
    // Lab from the organizations, then the only space of the first dataplane-hosted.
    const auto result = run(wizard::WizardMode::Standard, std::nullopt, "\x1b[B\r\x1b[B\r");

    ASSERT_TRUE(result.has_value());
    const config::OrboCLIConfig expected{production(), k_lab, k_hosted, k_main};
    EXPECT_EQ(*result, expected);
    // Standard mode never asks for the organization's own deployments; it lists only shared ones.
    EXPECT_EQ(methods(), (std::vector<std::string>{k_list_organizations, k_list_shared_deployments, k_list_spaces}));
    // No file exists while organizations are listed. The first save comes after the organization
    // is chosen and holds only endpoints and organization. The file stays that way until the final
    // save adds deployment and space.
    EXPECT_EQ(file_at(k_list_organizations), k_no_file);
    EXPECT_EQ(file_at(k_list_shared_deployments), yaml({production(), k_lab, std::nullopt, std::nullopt}));
    EXPECT_EQ(file_at(k_list_spaces), yaml({production(), k_lab, std::nullopt, std::nullopt}));
    EXPECT_EQ(file_now(), yaml(expected));
    EXPECT_EQ(m_records.take(), (std::vector<std::string>{
                                    created_record(),
                                    "INFO Saved config after organization selection",
                                    "INFO Listing spaces in your organization...",
                                    updated_record(),
                                    "INFO Saved final config with fixed dataplane-hosted deployment",
                                }));
    // With no existing configuration, no yes/no question is ever drawn.
    EXPECT_EQ(drawn().find("[y/n]"), std::string::npos);
    EXPECT_NE(drawn().find("Choose your default space:\n  main\r"), std::string::npos) << drawn();
    EXPECT_EQ(printed(), "");
    // Every scripted key is consumed and raw mode is left, so no keys leak into a later run and
    // the terminal is restored.
    EXPECT_EQ(terminal().unread_bytes(), 0u);
    EXPECT_FALSE(terminal().in_raw_mode());
}

TEST_F(StandardRun, AnExistingConfigurationIsOfferedAgain) {
    const config::OrboCLIConfig existing{production(), k_research, k_old_deployment, k_main};

    // The two y keys accept the existing organization and then the existing space; no menu is
    // drawn for either.
    const auto result = run(wizard::WizardMode::Standard, existing, "yy");

    ASSERT_TRUE(result.has_value());
    const config::OrboCLIConfig expected{production(), k_research, k_hosted, k_main};
    EXPECT_EQ(*result, expected);
    // The hosted deployment is looked up even though the file names one.
    EXPECT_EQ(methods(), std::vector<std::string>{k_list_shared_deployments});
    // The service-URL and organization saves wrote back the same contents, so while shared
    // deployments are listed the file still equals the existing one, k_old_deployment included.
    EXPECT_EQ(file_at(k_list_shared_deployments), yaml(existing));
    EXPECT_EQ(file_now(), yaml(expected));
    EXPECT_EQ(m_records.take(), (std::vector<std::string>{
                                    created_record(),
                                    "INFO Saved config after service URL selection",
                                    updated_record(),
                                    "INFO Saved config after organization selection",
                                    updated_record(),
                                    "INFO Saved final config with fixed dataplane-hosted deployment",
                                }));
    EXPECT_NE(drawn().find("Found existing default organization name (Research), would you like to use it? yes\n"),
              std::string::npos);
    EXPECT_NE(drawn().find("Found existing default space name (main), would you like to use it? yes\n"),
              std::string::npos);
}

// Only controlplane_url decides whether earlier choices are dropped, and it is compared as an
// exact string. Example: production's address plus "/" counts as another address, while a
// different frontend_url keeps everything.
TEST_F(StandardRun, AnotherControlPlaneDropsTheExistingChoices) {
    struct Case {
        const char* name;
        config::OrboServiceConfig service;
        std::string keys;
        bool dropped;
    };
    // Dropped cases take Enter on the organization menu (Research comes first) and then the space
    // menu. Kept cases answer yes twice instead.
    const Case cases[] = {
        {"another address", {"https://old.example.com", "https://app.example.com"}, "\r\x1b[B\r", true},
        {"a trailing slash", {production().controlplane_url + "/", production().frontend_url}, "\r\x1b[B\r", true},
        {"only the dashboard differs", {production().controlplane_url, "https://elsewhere.example.com"}, "yy", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const config::OrboCLIConfig existing{c.service, k_research, k_old_deployment, k_main};
        // Calls pile up across the cases of this loop, so only the calls made after this count
        // belong to the current case.
        const auto before = calls().size();

        const auto result = run(wizard::WizardMode::Standard, existing, c.keys);

        ASSERT_TRUE(result.has_value()) << result.error().config_error().debug();
        EXPECT_EQ(*result, (config::OrboCLIConfig{production(), k_research, k_hosted, k_main}));
        const auto records = m_records.take();
        const bool logged = std::find(records.begin(), records.end(),
                                      "INFO Controlplane URL changed, clearing organization and space selections") !=
                            records.end();
        EXPECT_EQ(logged, c.dropped);
        // Yes/no questions appear exactly when the old choices survive.
        EXPECT_EQ(drawn().find("[y/n]") == std::string::npos, c.dropped);
        if (c.dropped) {
            // The endpoints' save keeps the existing choices; the organization's has none left.
            const auto all = calls();
            // Three requests: organizations, shared deployments, spaces. At the first one the file
            // already holds production() endpoints, but still with Research, the old deployment
            // and main.
            ASSERT_EQ(all.size(), before + 3);
            EXPECT_EQ(all[before].file, yaml({production(), k_research, k_old_deployment, k_main}));
            EXPECT_EQ(all[before + 1].file, yaml({production(), k_research, std::nullopt, std::nullopt}));
        }
    }
}

TEST_F(StandardRun, ANewOrganizationDropsTheExistingSpace) {
    struct Case {
        const char* name;
        config::OrganizationIdentifier before;
        // Each case replaces the fixture's organization list with this one. An empty list leaves
        // the personal account as the only choice.
        std::vector<wire::user::v1::Organization> listed;  // the first one is chosen
        std::string keys;
        bool changed;
        std::optional<config::SpaceIdentifier> space;
    };
    const std::vector<wire::user::v1::Organization> none;
    // Organizations count as the same when id and name match; the slug is not compared. Keys
    // "n\ry" refuse the organization, pick the first entry and keep the space. "n\r\x1b[B\r" picks
    // a space from the menu instead.
    const Case cases[] = {
        {"another slug only", k_research, {wire_organization("org-7", "Research", "renamed")}, "n\ry", false, k_main},
        {"another id", k_research, {wire_organization("org-9", "Research", "research")}, "n\r\x1b[B\r", true, k_main},
        {"another name",
         k_research,
         {wire_organization("org-7", "Research 2", "research")},
         "n\r\x1b[B\r",
         true,
         k_main},
        {"personal account again", {"Personal Account", std::nullopt, std::nullopt}, none, "n\ry", false, k_main},
        // An empty id is an id: the personal account's absent one differs.
        {"an empty id became none", {"Personal Account", "", ""}, none, "n\r", true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        organizations(c.listed);
        const config::OrboCLIConfig existing{production(), c.before, k_old_deployment, k_main};

        const auto result = run(wizard::WizardMode::Standard, existing, c.keys);

        ASSERT_TRUE(result.has_value()) << result.error().config_error().debug();
        // The result must carry the organization as listed (new slug, id or name), not the one
        // from the file.
        const config::OrganizationIdentifier chosen = c.listed.empty()
                                                          ? config::OrganizationIdentifier{"Personal Account",
                                                                                           std::nullopt, std::nullopt}
                                                          : config::OrganizationIdentifier{
                                                                c.listed[0].name, c.listed[0].id, c.listed[0].slug};
        EXPECT_EQ(*result, (config::OrboCLIConfig{production(), chosen, k_hosted, c.space}));
        const auto records = m_records.take();
        EXPECT_EQ(std::find(records.begin(), records.end(), "INFO Organization changed, clearing space selection") !=
                      records.end(),
                  c.changed);
        // The organization's save comes before the comparison.
        const auto all = calls();
        // The search runs from the end, so this case's listing is found rather than one left by an
        // earlier case.
        const auto shared = std::find_if(
            all.rbegin(), all.rend(), [](const PlaneCall& call) { return call.method == k_list_shared_deployments; });
        ASSERT_NE(shared, all.rend());
        // Even in changed cases the file at that listing still holds k_old_deployment and main,
        // which shows the organization was saved before the space was cleared.
        EXPECT_EQ(shared->file, yaml({production(), chosen, k_old_deployment, k_main}));
        // No key is left unread: the empty-id case stops after "n\r" and never draws a space menu.
        EXPECT_EQ(terminal().unread_bytes(), 0u);
    }
}

TEST_F(StandardRun, GivesUpWithoutTheHostedSharedDeployment) {
    struct Case {
        const char* name;
        std::function<void()> script;
        std::string printed;
        std::vector<std::string> errors;
    };
    // A failed request prints the retrieval text and logs one ERROR. An empty list, or one with
    // only near names, prints the no-hosted text and logs no error.
    const Case cases[] = {
        {"the request fails",
         [&] { fail(k_list_shared_deployments, grpc::StatusCode::UNAVAILABLE, "down"); },
         k_shared_failure_texts,
         {"ERROR Failed to query shared deployments: Failed to list deployments: " +
          status_text("Unavailable", "down")}},
        {"only near names",
         [&] {
             // One name differs only in letter case and the other only by a trailing space.
             // Neither counts, so the match is exact.
             shared_deployments({wire_deployment("deploy-1", "Dataplane-hosted", DT::Shared),
                                 wire_deployment("deploy-2", "dataplane-hosted ", DT::Shared)});
         },
         k_no_hosted_texts,
         {}},
        {"an empty list", [&] { shared_deployments({}); }, k_no_hosted_texts, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.script();

        // The single Enter picks Research, the first organization, and that choice is what the
        // file shows afterwards.
        const auto result = run(wizard::WizardMode::Standard, std::nullopt, "\r");

        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().is_give_up());
        EXPECT_EQ(take_printed(), c.printed);
        std::vector<std::string> errors;
        for (const auto& record : m_records.take()) {
            if (record.starts_with("ERROR")) errors.push_back(record);
        }
        EXPECT_EQ(errors, c.errors);
        // The organization's save stays; nothing else is asked or saved.
        EXPECT_EQ(file_now(), yaml({production(), k_research, std::nullopt, std::nullopt}));
        // Shared deployments is the last request made, so spaces are never listed after a give-up.
        EXPECT_EQ(methods().back(), k_list_shared_deployments);
        EXPECT_EQ(terminal().unread_bytes(), 0u);
    }
}

// The failed save comes back as a config IoError with a cause, not as a give-up.
TEST_F(StandardRun, AFailedSaveStopsTheRun) {
    // A directory where the file belongs cannot be replaced by a file.
    std::filesystem::create_directories(config::config_path());
    struct Case {
        const char* name;
        std::optional<config::OrboCLIConfig> existing;
        std::vector<std::string> methods;
    };
    // With no existing file, the first save follows the organization choice, so organizations get
    // listed first. With an existing file, the endpoints save fails before any request.
    const Case cases[] = {
        {"at the organization", std::nullopt, {k_list_organizations}},
        {"at the endpoints", config::OrboCLIConfig{production(), k_research, std::nullopt, std::nullopt}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Methods accumulate across cases; only the tail added by this run is compared.
        const auto before = methods().size();

        const auto result = run(wizard::WizardMode::Standard, c.existing, "\r");

        ASSERT_FALSE(result.has_value());
        ASSERT_FALSE(result.error().is_give_up());
        EXPECT_EQ(result.error().config_error().kind(), config::OrboConfigError::Kind::IoError);
        EXPECT_EQ(result.error().config_error().display(), "IO error");
        ASSERT_TRUE(result.error().config_error().cause());
        EXPECT_FALSE(result.error().config_error().cause()->message().empty());
        const auto all = methods();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.methods);
    }
}

TEST_F(StandardRun, CtrlCWhileListingStopsWithoutGivingUp) {
    // The interrupt arrives while shared deployments are being listed, after the organization has
    // been chosen with Enter.
    interrupt_at(k_list_shared_deployments);

    const auto result = run(wizard::WizardMode::Standard, std::nullopt, "\r");

    ASSERT_FALSE(result.has_value());
    // Cancellation is its own error: not a give-up, nothing printed, and no ERROR record.
    ASSERT_FALSE(result.error().is_give_up());
    EXPECT_EQ(result.error().config_error().display(), "Operation cancelled");
    EXPECT_EQ(printed(), "");
    for (const auto& record : m_records.take()) EXPECT_FALSE(record.starts_with("ERROR")) << record;
}

// ---------------------------------------------------------------- development

class DevelopmentRun : public WizardTest {
protected:
    // In development mode, own deployments are kept only if they are Kubernetes (own-s and own-l
    // are left out). Shared ones are kept if they are Shared or Kubernetes; Local, Unspecified and
    // the unknown value 9 are left out. The label names the reply the entry came from, not its
    // type.
    DevelopmentRun() {
        organizations({wire_organization("org-7", "Research", "research"), wire_organization("org-8", "Lab", "lab")});
        own_deployments({wire_deployment("deploy-1", "own-k", DT::Kubernetes),
                         wire_deployment("deploy-2", "own-s", DT::Shared),
                         wire_deployment("deploy-3", "own-l", DT::Local)});
        shared_deployments(
            {wire_deployment("deploy-4", "sh1", DT::Shared), wire_deployment("deploy-5", "sh2", DT::Kubernetes),
             wire_deployment("deploy-6", "sh3", DT::Local), wire_deployment("deploy-7", "sh4", DT::Unspecified),
             wire_deployment("deploy-8", "sh5", static_cast<DT>(9))});
        // space-1 lies in deploy-5 (sh2) and space-2 in deploy-1 (own-k), so the space offered
        // depends on the deployment chosen.
        spaces({wire_space("space-1", "main", "deploy-5"), wire_space("space-2", "other", "deploy-1")});
    }
};

TEST_F(DevelopmentRun, FreshSetUpSavesAfterEachChoice) {
    // Local endpoints, Research, the third deployment offered (sh2), main.
    const auto result = run(wizard::WizardMode::Development, std::nullopt, "\r\r\x1b[B\x1b[B\x1b[B\r\x1b[B\r");

    ASSERT_TRUE(result.has_value()) << result.error().config_error().debug();
    const config::DeploymentIdentifier sh2{"sh2", "deploy-5"};
    const config::OrboCLIConfig expected{local(), k_research, sh2, k_main};
    EXPECT_EQ(*result, expected);
    EXPECT_NE(drawn().find("Choose your default deployment:\n  own-k (Your Organization)\n  sh1 (Shared)\n"
                           "  sh2 (Shared)\r"),
              std::string::npos)
        << drawn();
    EXPECT_EQ(methods(), (std::vector<std::string>{k_list_organizations, k_list_deployments, k_list_shared_deployments,
                                                   k_list_spaces}));
    // Own deployments are requested for the chosen organization's id, org-7.
    EXPECT_EQ(calls()[1].request, wire::encode(wire::deployment::v1::ListDeploymentsRequest{"org-7"}));
    EXPECT_EQ(file_at(k_list_organizations), k_no_file);
    // Each save adds exactly the choice just made: the organization before deployments are listed,
    // the deployment before spaces are listed.
    EXPECT_EQ(file_at(k_list_deployments), yaml({local(), k_research, std::nullopt, std::nullopt}));
    EXPECT_EQ(file_at(k_list_spaces), yaml({local(), k_research, sh2, std::nullopt}));
    EXPECT_EQ(file_now(), yaml(expected));
    EXPECT_EQ(m_records.take(), (std::vector<std::string>{
                                    created_record(),
                                    "INFO Saved config after organization selection",
                                    "INFO Listing deployments in your account...",
                                    updated_record(),
                                    "INFO Saved config after deployment selection",
                                    "INFO Listing spaces in your organization...",
                                    updated_record(),
                                    "INFO Saved final config for dev environment",
                                }));
    EXPECT_EQ(printed(), "");
}

TEST_F(DevelopmentRun, TheExistingDeploymentIsOfferedAgain) {
    const config::OrboCLIConfig existing{local(), k_research, config::DeploymentIdentifier{"own-k", "deploy-1"},
                                         k_main};

    // Every choice kept: nothing is listed, and four saves.
    const auto kept = run(wizard::WizardMode::Development, existing, "\ryyy");
    ASSERT_TRUE(kept.has_value()) << kept.error().config_error().debug();
    EXPECT_EQ(*kept, existing);
    EXPECT_TRUE(methods().empty());
    EXPECT_NE(drawn().find("Found existing default deployment name (own-k), would you like to use it? yes\n"),
              std::string::npos);
    const auto records = m_records.take();
    EXPECT_EQ(std::count_if(records.begin(), records.end(),
                            [](const std::string& r) { return r.find("Configuration file") != std::string::npos; }),
              4);

    // A no lists them, and one listed in both replies is offered twice.
    shared_deployments({wire_deployment("deploy-1", "own-k", DT::Kubernetes)});
    const auto listed = run(wizard::WizardMode::Development, existing, "\ryn\x1b[A\ry");
    ASSERT_TRUE(listed.has_value()) << listed.error().config_error().debug();
    EXPECT_EQ(*listed, existing);
    // The two replies are not merged: the same deployment appears once per reply, under different
    // labels.
    EXPECT_NE(drawn().find("Choose your default deployment:\n  own-k (Your Organization)\n  own-k (Shared)\r"),
              std::string::npos)
        << drawn();
}

TEST_F(DevelopmentRun, GivesUpWithNoDeploymentToOffer) {
    struct Case {
        const char* name;
        config::OrboCLIConfig existing;
        std::string keys;
        std::function<void()> script;
        std::string printed;
        std::vector<std::string> records;  // the wizard's own, besides the saves
        config::OrboCLIConfig file;        // the organization's save, the last one
    };
    // In the first case the old control plane differs from local(), so organization, deployment
    // and space are all cleared. Both listings then fail, each with its own ERROR record and its
    // own printed line before the shared no-deployment text.
    const Case cases[] = {
        {"both requests fail, after another control plane",
         {{"http://old.example.com:1", "http://localhost:3000"}, k_research, k_old_deployment, k_main},
         "\r\r",
         [&] {
             fail(k_list_deployments, grpc::StatusCode::UNAVAILABLE, "down");
             fail(k_list_shared_deployments, grpc::StatusCode::INTERNAL, "broken");
         },
         "\n  Unable to retrieve deployments from your organization.\n"
         "\n  Unable to retrieve shared deployments.\n" +
             k_no_deployment_texts,
         {"INFO Saved config after service URL selection",
          "INFO Controlplane URL changed, clearing organization, deployment, and space selections",
          "INFO Saved config after organization selection", "INFO Listing deployments in your account...",
          "ERROR Failed to list org deployments: Failed to list deployments: " + status_text("Unavailable", "down"),
          "ERROR Failed to list shared deployments: Failed to list deployments: " + status_text("Internal", "broken")},
         {local(), k_research, std::nullopt, std::nullopt}},
        {"nothing suitable, after another organization",
         {local(), k_lab, k_old_deployment, k_main},
         "\rn\r",
         [&] {
             own_deployments(
                 {wire_deployment("deploy-2", "own-s", DT::Shared), wire_deployment("deploy-3", "own-l", DT::Local)});
             shared_deployments({wire_deployment("deploy-6", "sh3", DT::Local)});
         },
         k_no_deployment_texts,
         {"INFO Saved config after service URL selection", "INFO Saved config after organization selection",
          "INFO Organization changed, clearing deployment and space selections",
          "INFO Listing deployments in your account..."},
         // Saved before the organizations were compared.
         {local(), k_research, k_old_deployment, k_main}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.script();

        const auto result = run(wizard::WizardMode::Development, c.existing, c.keys);

        ASSERT_FALSE(result.has_value());
        ASSERT_TRUE(result.error().is_give_up()) << result.error().config_error().debug();
        EXPECT_EQ(take_printed(), c.printed);
        std::vector<std::string> own;
        for (const auto& record : m_records.take()) {
            // Save records are dropped here so that only the wizard's own messages are compared.
            if (record.find("Configuration file") == std::string::npos) own.push_back(record);
        }
        EXPECT_EQ(own, c.records);
        // The deployment of the existing file is not offered once dropped.
        EXPECT_EQ(drawn().find("existing default deployment"), std::string::npos);
        // The file keeps whatever the organization's save wrote; the give-up adds no save of its
        // own.
        EXPECT_EQ(file_now(), yaml(c.file));
        EXPECT_EQ(terminal().unread_bytes(), 0u);
    }
}

}  // namespace
}  // namespace orbo::sdk::internal::test
