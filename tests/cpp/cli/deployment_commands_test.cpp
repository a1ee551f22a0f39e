/*
 * Drives handle_deployments against a FakeControlPlane and checks the console text, the RPC
 * methods called and the raw request bytes for the list, create, delete and show subcommands. Each
 * test scripts replies or failures on the plane, calls run() (which hands a config and context
 * built from a Setup to run_command), then compares r.output and error_of(r). In the failure cases
 * shown, list and create failures become the command's error, while delete and show print the
 * failure on the console and still succeed. Cancellation and a failed console write are the
 * exceptions: they become the command's error. guide() renders the agent install text that create
 * prints after its table.
 */
#include "cli/deployment_commands.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "cli/agent_guide.hpp"
#include "support/canceller.hpp"
#include "support/command_run.hpp"
#include "support/fake_control_plane.hpp"
#include "support/wire_deployment.hpp"

namespace orbo::cli {
namespace {

using namespace command_test;
namespace wd = w::deployment::v1;

using orbo::test::wire_deployment;

// Wraps handle_deployments in the callback shape run_command takes. With the default Setup the
// expected outputs use the slug acme, and the requests match those carrying org-1.
Run run(const FakeControlPlane& plane, DeploymentCommands command, const Setup& setup = {}) {
    return run_command(plane, setup, [&](const OrboCLIConfig& config, const CommandContext& context) {
        return handle_deployments(config, command, context);
    });
}

// The guide as the user sees it with colours off.
std::string guide(const std::string& token, const std::string& deployment_id, const std::string& slug) {
    // Concatenates fixed pieces with the token, deployment id and slug. The token is used for all
    // three secrets, the id goes into the helm command, and the slug goes into the dashboard path
    // in step 4.
    return "\n"
           "KUBERNETES AGENT INSTALLATION\n"
           "\n"
           "Prerequisites:\n"
           " • Have kubectl installed and have its context configured to point to the Kubernetes cluster you want to "
           "deploy the agent to\n"
           " • Have Helm installed\n"
           "\n"
           "Installation Steps:\n"
           "1. Create a namespace for the Corvane agent (recommended):\n"
           "   kubectl create namespace corvane\n"
           "\n"
           "2. Create secrets needed by the agent:\n"
           "   kubectl create secret generic corvane-agent-secrets \\\n"
           "     --from-literal=OPEN_TELEMETRY_COLLECTOR_AUTH_TOKEN=" +
           token +
           " \\\n"
           "     --from-literal=CORVANE_API_TOKEN=" +
           token +
           " \\\n"
           "     --from-literal=CORVANE_METERING_TOKEN=" +
           token +
           " \\\n"
           "     --output=yaml \\\n"
           "     -n corvane\n"
           "\n"
           "3. Install the Corvane agent:\n"
           "   helm upgrade -i corvane oci://registry.corvane.cloud/charts/agent --set deploymentId=" +
           deployment_id +
           " -n corvane\n"
           "\n"
           "4. Verify agent installation status:\n"
           "   Check the agent connection status at: https://app.example.com/" +
           slug +
           "/~/deployments\n"
           "   After installation, the agent should show 'Connected' status in the dashboard.\n"
           "\n";
}

// ------------------------------------------------------------------ list

TEST(DeploymentsList, PrintsTheTableInReplyOrder) {
    FakeControlPlane plane;
    // The second deployment has extra arguments ending in std::nullopt, and its row shows Unknown
    // type, N/A for the creation time and Unknown status. The first uses the defaults, shown as
    // Kubernetes, a fixed time and Online.
    plane.reply(test::k_list_deployments,
                wd::ListDeploymentsResponse{{wire_deployment("deploy-1", "web"),
                                             wire_deployment("deploy-22", "gpu-cafe\u0301", 9, 5, std::nullopt)}});
    // A default-constructed List carries no options, so the request depends only on the Setup.
    const auto r = run(plane, {DeploymentCommands::List{}});
    // ASSERT first, so a failed run reports its error text instead of a confusing output diff.
    ASSERT_TRUE(r.status) << error_of(r);
    // The NAME column is 8 wide, sized by 'gpu-cafe', and its row has one space of padding like
    // 'NAME' padded to 8. So the combining accent in the name counts as zero width when columns
    // are measured.
    EXPECT_EQ(r.output,
              "Listing deployments...\n"
              "\n"
              "DEPLOYMENTS\n"
              "╭───────────┬──────────┬────────────┬───────────────────────────┬─────────╮\n"
              "│ ID        ┆ NAME     ┆ TYPE       ┆ CREATED AT                ┆ STATUS  │\n"
              "╞═══════════╪══════════╪════════════╪═══════════════════════════╪═════════╡\n"
              "│ deploy-1  ┆ web      ┆ Kubernetes ┆ Nov 14, 2023 22:13:20 UTC ┆ Online  │\n"
              "├╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌┤\n"
              "│ deploy-22 ┆ gpu-cafe\u0301 ┆ Unknown    ┆ N/A                       ┆ Unknown │\n"
              "╰───────────┴──────────┴────────────┴───────────────────────────┴─────────╯\n"
              "\n"
              "View all deployments in dashboard: https://app.example.com/acme/~/deployments\n");
    // One list request is expected. Its bytes differ from the empty request sent in the next test,
    // where no organization id is set.
    EXPECT_EQ(plane.requests(test::k_list_deployments), std::vector<std::string>{std::string("\x0a\x05org-1", 7)});
}

TEST(DeploymentsList, EmptyListWithoutOrganization) {
    FakeControlPlane plane;
    plane.reply(test::k_list_deployments, wd::ListDeploymentsResponse{});
    // Clearing both the slug and the organization id makes the dashboard line use 'personal' and
    // leaves the request body empty.
    const auto r = run(plane, {DeploymentCommands::List{}}, {.slug = std::nullopt, .organization_id = std::nullopt});
    ASSERT_TRUE(r.status) << error_of(r);
    // An empty reply prints 'No deployments found.' in place of the blank line, the heading and
    // the table.
    EXPECT_EQ(r.output,
              "Listing deployments...\n"
              "No deployments found.\n"
              "\n"
              "View all deployments in dashboard: https://app.example.com/personal/~/deployments\n");
    EXPECT_EQ(plane.requests(test::k_list_deployments), std::vector<std::string>{""});
}

TEST(DeploymentsList, FailuresAreTheCommandsError) {
    {
        FakeControlPlane plane;
        // UNAVAILABLE from the server becomes the command's error. Only the progress line has been
        // printed by then.
        plane.fail(test::k_list_deployments, grpc::StatusCode::UNAVAILABLE, "down");
        const auto r = run(plane, {DeploymentCommands::List{}});
        EXPECT_EQ(error_of(r), "Failed to list deployments: " + status_text("Unavailable", "down"));
        EXPECT_EQ(r.output, "Listing deployments...\n");
    }
    {
        // With a broken token cache the failure happens while the client is made, before any call,
        // so the error uses the client prefix instead of the list prefix.
        FakeControlPlane plane(test::k_broken_token_cache);
        const auto r = run(plane, {DeploymentCommands::List{}});
        EXPECT_EQ(error_of(r), std::string("Failed to create deployment client: ") + test::k_broken_cache_error);
    }
}

// ------------------------------------------------------------------ create

TEST(DeploymentsCreate, PrintsTheTableTheLinkAndTheGuide) {
    FakeControlPlane plane;
    // The server renames the deployment; the table keeps the requested name and type word.
    plane.reply(test::k_create_deployment, wd::CreateDeploymentResponse{wire_deployment("deploy-42", "web-1", 3, 2)});
    // The token reply feeds the guide, where it appears in all three secret literals.
    plane.reply(test::k_get_agent_token, w::auth::v1::GetAgentAuthTokenResponse{"agt-secret"});
    // The type word 'shared' is printed as given in the table, while the request carries
    // DeploymentType::Shared.
    const auto r = run(plane, {DeploymentCommands::Create{"web", "shared"}});
    ASSERT_TRUE(r.status) << error_of(r);
    // The dashboard link uses the id the server returned and ends with a slash. The guide follows
    // it directly.
    EXPECT_EQ(r.output,
              "\n"
              "DEPLOYMENT CREATED SUCCESSFULLY\n"
              "╭────────────┬───────────────────────────╮\n"
              "│ PROPERTY   ┆ VALUE                     │\n"
              "╞════════════╪═══════════════════════════╡\n"
              "│ ID         ┆ deploy-42                 │\n"
              "├╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┤\n"
              "│ Name       ┆ web                       │\n"
              "├╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┤\n"
              "│ Type       ┆ shared                    │\n"
              "├╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┤\n"
              "│ Created at ┆ Nov 14, 2023 22:13:20 UTC │\n"
              "├╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┤\n"
              "│ Status     ┆ Offline                   │\n"
              "╰────────────┴───────────────────────────╯\n"
              "\n"
              "View in dashboard: https://app.example.com/acme/~/deployments/deploy-42/\n" +
                  guide("agt-secret", "deploy-42", "acme"));
    // Two calls are expected in this order: create first, then the token request, which needs the
    // id that create returned.
    EXPECT_EQ(plane.methods(2), (std::vector<std::string>{test::k_create_deployment, test::k_get_agent_token}));
    // The create request is compared with the encoding of the expected message instead of a byte
    // literal.
    EXPECT_EQ(plane.requests(test::k_create_deployment),
              std::vector<std::string>{w::encode(
                  wd::CreateDeploymentRequest{"web", w::common::v1::DeploymentType::Shared, std::string("org-1")})});
    // The token is asked for the id the server returned, never the name.
    EXPECT_EQ(plane.requests(test::k_get_agent_token), std::vector<std::string>{"\x0a\x09"
                                                                                "deploy-42"});
}

// A failed token fetch still lets the command succeed. The error line goes between the link and
// the guide, and the guide shows FAILED_TO_FETCH_TOKEN in place of a token.
TEST(DeploymentsCreate, FailedTokenFetchIsReportedInBand) {
    struct Case {
        const char* name;
        FakeReply token_reply;
        std::string error_line;
    };
    const Case cases[] = {
        {"NotFound", FakeReply::status(grpc::StatusCode::NOT_FOUND, "gone"),
         "Error fetching agent token: Deployment not found: deploy-42"},
        {"PermissionDenied", FakeReply::status(grpc::StatusCode::PERMISSION_DENIED, "no"),
         "Error fetching agent token: Failed to get agent token: " + status_text("PermissionDenied", "no")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeControlPlane plane;
        plane.reply(test::k_create_deployment,
                    wd::CreateDeploymentResponse{wire_deployment("deploy-42", "web", 1, 7, std::nullopt)});
        // server.on takes a FakeReply directly, which lets a row script a status failure instead
        // of a typed message.
        plane.server.on(test::k_get_agent_token, c.token_reply);
        // Both values are cleared, which gives the 'personal' link and the request without an
        // organization field that is checked below.
        const auto r = run(plane, {DeploymentCommands::Create{"web", "kubernetes"}},
                           {.slug = std::nullopt, .organization_id = std::nullopt});
        ASSERT_TRUE(r.status) << error_of(r);
        EXPECT_EQ(r.output,
                  "\n"
                  "DEPLOYMENT CREATED SUCCESSFULLY\n"
                  "╭──────────┬────────────╮\n"
                  "│ PROPERTY ┆ VALUE      │\n"
                  "╞══════════╪════════════╡\n"
                  "│ ID       ┆ deploy-42  │\n"
                  "├╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌┤\n"
                  "│ Name     ┆ web        │\n"
                  "├╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌┤\n"
                  "│ Type     ┆ kubernetes │\n"
                  "├╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌┤\n"
                  "│ Status   ┆ Unknown    │\n"
                  "╰──────────┴────────────╯\n"
                  "\n"
                  "View in dashboard: https://app.example.com/personal/~/deployments/deploy-42/\n" +
                      c.error_line + "\n" + guide("FAILED_TO_FETCH_TOKEN", "deploy-42", "personal"));
        // Without an organization id the request has no organization field.
        EXPECT_EQ(plane.requests(test::k_create_deployment), std::vector<std::string>{std::string("\x0a\x03"
                                                                                                  "web"
                                                                                                  "\x10\x01",
                                                                                                  7)});
    }
}

TEST(DeploymentsCreate, CreationFailuresPrintNothing) {
    struct Case {
        const char* name;
        // The cache each row's plane is built from. The broken one makes client creation fail
        // before any call is made.
        const char* cache;
        std::optional<FakeReply> reply;
        std::string error;
    };
    const Case cases[] = {
        {"refused", test::k_valid_token_cache, FakeReply::status(grpc::StatusCode::ALREADY_EXISTS, "taken"),
         "Failed to create deployment: " + status_text("AlreadyExists", "taken")},
        {"reply without a deployment", test::k_valid_token_cache, FakeReply::ok(""),
         "Failed to create deployment: " + status_text("Internal", "No deployment in create response")},
        {"no credentials", test::k_broken_token_cache, std::nullopt,
         std::string("Failed to create deployment client: ") + test::k_broken_cache_error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeControlPlane plane(c.cache);
        // A reply is registered only for the rows that reach the server.
        if (c.reply) plane.server.on(test::k_create_deployment, *c.reply);
        const auto r = run(plane, {DeploymentCommands::Create{"web", "kubernetes"}});
        EXPECT_EQ(error_of(r), c.error);
        // Nothing at all is printed on a creation failure, not even a progress line, unlike list.
        EXPECT_EQ(r.output, "");
        // One create call is expected when a reply is scripted, and none when the client could not
        // be made.
        EXPECT_EQ(plane.methods(c.reply ? 1 : 0),
                  c.reply ? std::vector<std::string>{test::k_create_deployment} : std::vector<std::string>{});
    }
}

TEST(AgentGuide, StylesItsHeadingsWhenColoursAreOn) {
    // Colours on, so headings and step titles come back wrapped in escape sequences.
    const util::style::Style style(true);
    const auto lines = agent_guide_lines(style, "t", "deploy-1", "https://app.example.com/acme/~/deployments");
    ASSERT_EQ(lines.size(), 26u);
    EXPECT_EQ(lines[1], "\x1b[1m\x1b[36mKUBERNETES AGENT INSTALLATION\x1b[0m\x1b[0m");
    EXPECT_EQ(lines[3], "\x1b[1mPrerequisites:\x1b[0m");
    EXPECT_EQ(lines[7], "\x1b[1mInstallation Steps:\x1b[0m");
    EXPECT_EQ(lines[8], "\x1b[33m1. Create a namespace for the Corvane agent (recommended):\x1b[0m");
    EXPECT_EQ(lines[11], "\x1b[33m2. Create secrets needed by the agent:\x1b[0m");
    EXPECT_EQ(lines[19], "\x1b[33m3. Install the Corvane agent:\x1b[0m");
    EXPECT_EQ(lines[22], "\x1b[33m4. Verify agent installation status:\x1b[0m");
    EXPECT_EQ(lines[9], "   kubectl create namespace corvane");
}

// ------------------------------------------------------------------ delete

TEST(DeploymentsDelete, ByIdOrName) {
    struct Case {
        const char* name;
        DeploymentCommands::Delete args;
        std::vector<std::string> methods;
        std::string output;
    };
    // The middle row shows that a name in the form deploy-7 is used directly as the id, with no
    // by-name lookup.
    const Case cases[] = {
        {"by id",
         {"deploy-7", std::nullopt},
         {test::k_delete_deployment},
         "Deleting deployment with ID: deploy-7...\nDeployment deleted successfully!\n"},
        {"by a name that looks like an id",
         {std::nullopt, "deploy-7"},
         {test::k_delete_deployment},
         "Deleting deployment with name: deploy-7...\nDeployment deleted successfully!\n"},
        {"by name",
         {std::nullopt, "web"},
         {test::k_get_deployment_by_name, test::k_delete_deployment},
         "Deleting deployment with name: web...\nDeployment deleted successfully!\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeControlPlane plane;
        // Every row registers the by-name reply, but only the 'by name' row consumes it.
        plane.reply(test::k_get_deployment_by_name, wd::GetDeploymentResponse{wire_deployment("deploy-7", "web")});
        plane.server.on(test::k_delete_deployment, FakeReply::ok(""));
        const auto r = run(plane, {c.args});
        ASSERT_TRUE(r.status) << error_of(r);
        EXPECT_EQ(r.output, c.output);
        // The expected method list is compared using its own length, so the 'by name' row checks
        // both calls in order.
        EXPECT_EQ(plane.methods(c.methods.size()), c.methods);
        // Every row deletes deploy-7: it is given as the id, taken from the id-like name, or
        // returned by the lookup.
        EXPECT_EQ(plane.requests(test::k_delete_deployment), std::vector<std::string>{"\x0a\x08"
                                                                                      "deploy-7"});
    }
}

TEST(DeploymentsDelete, FailuresArePrintedInRedAndTheCommandSucceeds) {
    struct Case {
        const char* name;
        DeploymentCommands::Delete args;
        std::optional<FakeReply> by_name;
        std::optional<FakeReply> deletion;
        std::string output;
    };
    const Case cases[] = {
        {"unknown name",
         {std::nullopt, "web"},
         FakeReply::status(grpc::StatusCode::NOT_FOUND, "gone"),
         std::nullopt,
         "Deleting deployment with name: \x1b[36mweb\x1b[0m...\n"
         "\x1b[31mError: Deployment not found: No deployment found with name 'web'\x1b[0m\n"},
        {"look-up refused",
         {std::nullopt, "web"},
         FakeReply::status(grpc::StatusCode::UNAVAILABLE, "down"),
         std::nullopt,
         "Deleting deployment with name: \x1b[36mweb\x1b[0m...\n"
         "\x1b[31mError: Failed to get deployment: " +
             status_text("Unavailable", "down") + "\x1b[0m\n"},
        {"deletion refused",
         {"deploy-7", std::nullopt},
         std::nullopt,
         FakeReply::status(grpc::StatusCode::NOT_FOUND, "gone"),
         "Deleting deployment with ID: \x1b[36mdeploy-7\x1b[0m...\n"
         "\x1b[31mError deleting deployment: Failed to delete deployment: " +
             status_text("NotFound", "gone") + "\x1b[0m\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeControlPlane plane;
        if (c.by_name) plane.server.on(test::k_get_deployment_by_name, *c.by_name);
        if (c.deletion) plane.server.on(test::k_delete_deployment, *c.deletion);
        // Colours are on, so the deployment name is wrapped in escape sequences and the whole
        // error line is coloured.
        const auto r = run(plane, {c.args}, {.colours = true});
        ASSERT_TRUE(r.status) << error_of(r);
        EXPECT_EQ(r.output, c.output);
    }
    {
        SCOPED_TRACE("no credentials");
        FakeControlPlane plane(test::k_broken_token_cache);
        const auto r = run(plane, {DeploymentCommands::Delete{"deploy-7", std::nullopt}});
        ASSERT_TRUE(r.status) << error_of(r);
        EXPECT_EQ(r.output, std::string("Deleting deployment with ID: deploy-7...\n"
                                        "Error deleting deployment: Failed to create deployment client: ") +
                                test::k_broken_cache_error + "\n");
    }
}

TEST(DeploymentsDelete, CtrlCEndsTheCommandInsteadOfAnInBandLine) {
    FakeControlPlane plane;
    // Every call is held and never answered, so only cancellation can end the command.
    plane.server.set_handler([](const orbo::testing::RecordedCall&) { return FakeReply::held(); });
    OrboCLIConfig config;
    config.service = plane.service();
    auto sink = std::make_shared<std::string>();
    // Output is collected in the shared sink so it can be checked after the command returns.
    const CommandContext context{util::Console::into(sink), util::CancelToken()};
    // The Canceller gets the context's cancel token and a wait for the server's first arrival, so
    // the cancellation is timed against the delete request reaching the server.
    orbo::testing::Canceller ctrl_c(context.cancel, [&plane] { return plane.server.wait_for_arrivals(1); });
    const auto status = handle_deployments(config, {DeploymentCommands::Delete{"deploy-7", std::nullopt}}, context);
    EXPECT_TRUE(ctrl_c.reached());
    // Cancellation, unlike a server failure, becomes the command's error, and only the progress
    // line reaches the console.
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "Operation cancelled");
    EXPECT_EQ(*sink, "Deleting deployment with ID: deploy-7...\n");
}

TEST(DeploymentsDelete, SuccessLineIsBoldGreen) {
    FakeControlPlane plane;
    plane.server.on(test::k_delete_deployment, FakeReply::ok(""));
    const auto r = run(plane, {DeploymentCommands::Delete{"deploy-7", std::nullopt}}, {.colours = true});
    ASSERT_TRUE(r.status) << error_of(r);
    EXPECT_EQ(r.output,
              "Deleting deployment with ID: \x1b[36mdeploy-7\x1b[0m...\n"
              "\x1b[1;32mDeployment deleted successfully!\x1b[0m\n");
}

// ------------------------------------------------------------------ show

const char* const k_show_table =
    "╭──────────┬────────────╮\n"
    "│ PROPERTY ┆ VALUE      │\n"
    "╞══════════╪════════════╡\n"
    "│ ID       ┆ deploy-7   │\n"
    "├╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌┤\n"
    "│ Name     ┆ web        │\n"
    "├╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌┤\n"
    "│ Type     ┆ Kubernetes │\n"
    "├╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌┤\n"
    "│ Status   ┆ Online     │\n"
    "╰──────────┴────────────╯\n";

TEST(DeploymentsShow, TheDefaultDeploymentIsLookedUpByName) {
    FakeControlPlane plane;
    plane.reply(test::k_get_deployment_by_name, wd::GetDeploymentResponse{wire_deployment("deploy-7", "web")});
    plane.reply(test::k_get_deployment,
                wd::GetDeploymentResponse{wire_deployment("deploy-7", "web", 1, 1, std::nullopt)});
    // The second field of the default identifier, 'stale', is not used: the lookup goes by name
    // and the details by the id the lookup returns.
    const auto r = run(
        plane, {DeploymentCommands::Show{std::nullopt}},
        {.slug = std::nullopt, .default_deployment = sdk::internal::config::DeploymentIdentifier{"web", "stale"}});
    ASSERT_TRUE(r.status) << error_of(r);
    // The first line announces the default. The details table has no Created at row because the
    // reply's last argument is std::nullopt.
    EXPECT_EQ(r.output, std::string("Using default deployment from config: web\n"
                                    "Showing details for deployment with name: web...\n"
                                    "\n"
                                    "DEPLOYMENT DETAILS\n") +
                            k_show_table +
                            "\n"
                            "View in dashboard: https://app.example.com/personal/~/deployments/deploy-7/\n");
    EXPECT_EQ(plane.methods(2), (std::vector<std::string>{test::k_get_deployment_by_name, test::k_get_deployment}));
    // The by-name request still carries org-1 because this Setup clears only the slug. That is
    // also why the link uses 'personal'.
    EXPECT_EQ(plane.requests(test::k_get_deployment_by_name),
              std::vector<std::string>{w::encode(wd::GetDeploymentByNameRequest{"web", std::string("org-1")})});
    EXPECT_EQ(plane.requests(test::k_get_deployment), std::vector<std::string>{"\x0a\x08"
                                                                               "deploy-7"});
}

TEST(DeploymentsShow, AnIdLikeNameSkipsTheLookUp) {
    FakeControlPlane plane;
    plane.reply(test::k_get_deployment,
                wd::GetDeploymentResponse{wire_deployment("deploy-7", "web", 1, 1, w::Timestamp{0, 0})});
    const auto r = run(plane, {DeploymentCommands::Show{"deploy-7"}});
    ASSERT_TRUE(r.status) << error_of(r);
    // The progress line still says 'with name' even though the id-like name was used directly as
    // the id.
    EXPECT_EQ(r.output,
              "Showing details for deployment with name: deploy-7...\n"
              "\n"
              "DEPLOYMENT DETAILS\n"
              "╭────────────┬───────────────────────────╮\n"
              "│ PROPERTY   ┆ VALUE                     │\n"
              "╞════════════╪═══════════════════════════╡\n"
              "│ ID         ┆ deploy-7                  │\n"
              "├╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┤\n"
              "│ Name       ┆ web                       │\n"
              "├╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┤\n"
              "│ Type       ┆ Kubernetes                │\n"
              "├╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┤\n"
              "│ Created at ┆ Jan 01, 1970 00:00:00 UTC │\n"
              "├╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┤\n"
              "│ Status     ┆ Online                    │\n"
              "╰────────────┴───────────────────────────╯\n"
              "\n"
              "View in dashboard: https://app.example.com/acme/~/deployments/deploy-7/\n");
    EXPECT_EQ(plane.methods(1), std::vector<std::string>{test::k_get_deployment});
}

TEST(DeploymentsShow, FailuresArePrintedInRedAndTheCommandSucceeds) {
    struct Case {
        const char* name;
        std::optional<FakeReply> by_name;
        std::optional<FakeReply> details;
        std::string last_line;
    };
    const Case cases[] = {
        {"unknown name", FakeReply::status(grpc::StatusCode::NOT_FOUND, "gone"), std::nullopt,
         "\x1b[31mError: Deployment not found: No deployment found with name 'web'\x1b[0m\n"},
        {"look-up reply without a deployment", FakeReply::ok(""), std::nullopt,
         "\x1b[31mError: Deployment not found: No deployment found with name 'web'\x1b[0m\n"},
        {"details NotFound", FakeReply::ok(w::encode(wd::GetDeploymentResponse{wire_deployment("deploy-7", "web")})),
         FakeReply::status(grpc::StatusCode::NOT_FOUND, "gone"), "\x1b[31mDeployment not found\x1b[0m\n"},
        {"details without a deployment",
         FakeReply::ok(w::encode(wd::GetDeploymentResponse{wire_deployment("deploy-7", "web")})), FakeReply::ok(""),
         "\x1b[31mDeployment not found\x1b[0m\n"},
        {"details refused", FakeReply::ok(w::encode(wd::GetDeploymentResponse{wire_deployment("deploy-7", "web")})),
         FakeReply::status(grpc::StatusCode::INTERNAL, "boom"),
         "\x1b[31mError retrieving deployment: Failed to get deployment: " + status_text("Internal", "boom") +
             "\x1b[0m\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeControlPlane plane;
        if (c.by_name) plane.server.on(test::k_get_deployment_by_name, *c.by_name);
        if (c.details) plane.server.on(test::k_get_deployment, *c.details);
        // Every row asks for the name 'web' with colours on, so all rows share the same first
        // line.
        const auto r = run(plane, {DeploymentCommands::Show{"web"}}, {.colours = true});
        ASSERT_TRUE(r.status) << error_of(r);
        EXPECT_EQ(r.output, "Showing details for deployment with name: \x1b[36mweb\x1b[0m...\n" + c.last_line);
    }
}

TEST(DeploymentsShow, NoNameAndNoDefaultMakesNoCall) {
    FakeControlPlane plane;
    // With no name and no default, the command prints an error and a hint, succeeds, and makes no
    // call.
    const auto r = run(plane, {DeploymentCommands::Show{std::nullopt}}, {.colours = true});
    ASSERT_TRUE(r.status) << error_of(r);
    EXPECT_EQ(r.output,
              "\x1b[31mError: No deployment name provided and no default deployment configured\x1b[0m\n"
              "Hint: Provide a deployment name with --name or set a default with 'orbo init'\n");
    EXPECT_TRUE(plane.methods(0).empty());
}

TEST(Deployments, AFailedWriteIsTheCommandsError) {
    FakeControlPlane plane;
    plane.reply(test::k_list_deployments, wd::ListDeploymentsResponse{});
    OrboCLIConfig config;
    config.service = plane.service();
    // errno is cleared so the message can only reflect the value the writer sets.
    errno = 0;
    const CommandContext context{util::Console(
                                     [](std::string_view) {
                                         // The writer fails every write and sets EPIPE, so the
                                         // very first line written fails.
                                         errno = EPIPE;
                                         return false;
                                     },
                                     false),
                                 util::CancelToken()};
    const auto status = handle_deployments(config, {DeploymentCommands::List{}}, context);
    ASSERT_FALSE(status);
    // The message pairs the system text for EPIPE with its error number.
    EXPECT_EQ(status.error().message(), "Broken pipe (os error 32)");
    // No call is recorded, so the write of the progress line fails before the list request is
    // sent.
    EXPECT_TRUE(plane.methods(0).empty());
}

}  // namespace
}  // namespace orbo::cli
