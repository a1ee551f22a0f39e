/*
 * Tests a remote job run: resolving the deployment and space, starting the job, the whole
 * run_job_remotely sequence with its console lines, and the forms of RemoteJobRunError. Each step
 * takes a RemoteJobRunState and returns it filled in, or returns an error, so tests build a state
 * with state_for and set only what the step reads. ControlPlaneHome provides a fake server and a
 * configuration pointing at it; replies are registered per gRPC path and requests are read back
 * from server.calls(). The full run prints step lines into one shared string and archive warnings
 * into another.
 */
#include "sdk/internal/run/remote_runner.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "support/control_plane_home.hpp"
#include "support/error_forms.hpp"
#include "support/log_capture.hpp"
#include "support/prefix_writer.hpp"
#include "support/zip_reading.hpp"
#include "wire/codec.hpp"

namespace orbo::sdk::internal::run::remote_runner {
namespace {

using orbo::testing::FakeReply;
using orbo::testing::ScopedEnv;
using test::ControlPlaneHome;
namespace job = wire::job::v1;
namespace pkg = wire::orbopackage::v1;

// Full gRPC method paths that the fake server matches replies against.
constexpr const char* k_by_name_path = "/public.deployment.v1.DeploymentService/GetDeploymentByName";
constexpr const char* k_create_package_path = "/public.orbopackage.v1.PackageService/CreatePackage";
constexpr const char* k_upload_path = "/public.orbopackage.v1.PackageService/UploadPackageData";
constexpr const char* k_create_job_path = "/public.job.v1.JobService/CreateJob";

// Texts of the two configuration errors, shared by the step tests and the error-form test.
const std::string k_no_deployment =
    "No deployment provided: run `orbo init` to specify a default deployment to use or provide it manually with "
    "--deployment";
const std::string k_no_space = "No space provided: run `orbo init` to specify a default space to use";

// A state with nothing resolved yet: only the configuration is set.
RemoteJobRunState state_for(const config::OrboCLIConfig& config) {
    return {.package = std::nullopt,
            .job = std::nullopt,
            .configuration = config,
            .job_arguments = {},
            .metadata = {},
            .deployment_argument = std::nullopt,
            .deployment = std::nullopt,
            .space = std::nullopt};
}

// Encodes a by-name lookup reply. The step adopts the returned id but keeps the user's argument as
// the name, so "server-side-name" never appears in a result.
std::string found_deployment(const std::string& id, const std::string& name) {
    wire::common::v1::Deployment deployment;
    deployment.deployment_id = id;
    deployment.deployment_name = name;
    return wire::encode(wire::deployment::v1::GetDeploymentResponse{deployment});
}

// Encodes a create-job reply with status Submitted; created_at may be absent to check how the log
// shows it.
std::string created_job(const std::string& id, std::optional<wire::Timestamp> created_at) {
    job::Job created;
    created.id = id;
    created.status = job::JobStatus::Submitted;
    created.created_at = created_at;
    return wire::encode(job::CreateJobResponse{created});
}

// Splits text into its lines without the newline characters; a trailing newline adds no empty last
// line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        const auto end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

TEST(ResolveDeploymentStep, TakesTheDefaultAnIdOrALookedUpName) {
    struct Case {
        const char* name;
        std::optional<std::string> argument;
        bool default_deployment;
        bool default_space;
        std::optional<config::DeploymentIdentifier> deployment;  // none: the step fails
        std::string error;
        std::size_t lookups;
    };
    // An argument starting with the exact, case-sensitive prefix "deploy-" is an id, even when it
    // is the bare prefix; it becomes both name and id with no call. Anything else ("deploy",
    // "Deploy-abc", "deploy_abc") is looked up by name once. A missing deployment is reported
    // before a missing space. A missing space fails even after a successful lookup.
    const Case cases[] = {
        {"configured default", std::nullopt, true, true, config::DeploymentIdentifier{"prod", "deploy-1"}, "", 0},
        {"an id replaces the default", "deploy-abc", true, true,
         config::DeploymentIdentifier{"deploy-abc", "deploy-abc"}, "", 0},
        {"the bare prefix is an id", "deploy-", false, true, config::DeploymentIdentifier{"deploy-", "deploy-"}, "", 0},
        {"six bytes are a name", "deploy", true, true, config::DeploymentIdentifier{"deploy", "deploy-found"}, "", 1},
        {"the prefix is case-sensitive", "Deploy-abc", true, true,
         config::DeploymentIdentifier{"Deploy-abc", "deploy-found"}, "", 1},
        {"an underscore is a name", "deploy_abc", true, true,
         config::DeploymentIdentifier{"deploy_abc", "deploy-found"}, "", 1},
        {"no deployment at all", std::nullopt, false, true, std::nullopt, k_no_deployment, 0},
        {"no deployment comes before no space", std::nullopt, false, false, std::nullopt, k_no_deployment, 0},
        {"no space", std::nullopt, true, false, std::nullopt, k_no_space, 0},
        {"no space, with an id", "deploy-abc", true, false, std::nullopt, k_no_space, 0},
        {"no space, after a look-up", "My-Cluster", true, false, std::nullopt, k_no_space, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControlPlaneHome home;
        // Registered for every case, so an unwanted lookup would still succeed and only the call
        // count catches it.
        home.server.on(k_by_name_path, FakeReply::ok(found_deployment("deploy-found", "server-side-name")));
        auto config = home.config();
        // Clears whichever fixture defaults the case marks as absent.
        if (!c.default_deployment) config.default_deployment.reset();
        if (!c.default_space) config.default_space.reset();
        auto state = state_for(config);
        state.deployment_argument = c.argument;

        auto resolved = resolve_deployment_step(std::move(state), util::CancelToken());
        if (c.deployment) {
            ASSERT_TRUE(resolved.has_value()) << resolved.error().display();
            EXPECT_EQ(resolved->deployment, c.deployment);
            // The space comes from the fixture's configured default whatever the deployment
            // source.
            EXPECT_EQ(resolved->space, (config::SpaceIdentifier{"team", "space-9"}));
            EXPECT_EQ(resolved->deployment_argument, c.argument);
        } else {
            ASSERT_FALSE(resolved.has_value());
            EXPECT_EQ(resolved.error().display(), c.error);
        }
        if (c.lookups > 0) {
            // Waits until the fake server holds the expected calls before they are counted.
            ASSERT_TRUE(home.server.wait_for_calls(c.lookups));
        }
        const auto calls = home.server.calls();
        ASSERT_EQ(calls.size(), c.lookups);
        // A lookup sends the argument as given together with the configuration's organization id.
        if (c.lookups == 1) {
            wire::deployment::v1::GetDeploymentByNameRequest expected;
            expected.deployment_name = *c.argument;
            expected.organization_id = "org-1";
            EXPECT_EQ(calls[0].messages, std::vector<std::string>{wire::encode(expected)});
        }
    }
}

TEST(ResolveDeploymentStep, LookUpFailuresKeepTheDeploymentErrorsText) {
    struct Case {
        const char* name;
        FakeReply reply;
        std::string error;
    };
    // NOT_FOUND and an OK reply with no deployment both become not-found naming the argument. Any
    // other status keeps its full status text under "Failed to get deployment".
    const Case cases[] = {
        {"not found", FakeReply::status(grpc::StatusCode::NOT_FOUND, "gone"),
         "Deployment not found: No deployment found with name 'nowhere'"},
        {"reply without a deployment", FakeReply::ok(""),
         "Deployment not found: No deployment found with name 'nowhere'"},
        {"other status", FakeReply::status(grpc::StatusCode::UNAVAILABLE, "down"),
         R"(Failed to get deployment: status: Unavailable, message: "down", details: [], metadata: MetadataMap { headers: {} })"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControlPlaneHome home;
        home.server.on(k_by_name_path, c.reply);
        auto config = home.config();
        config.default_organization.id.reset();
        auto state = state_for(config);
        state.deployment_argument = "nowhere";
        auto resolved = resolve_deployment_step(std::move(state), util::CancelToken());
        ASSERT_FALSE(resolved.has_value());
        // Every lookup failure has kind DeploymentError, whatever the server answered.
        EXPECT_EQ(resolved.error().kind(), RemoteJobRunError::Kind::DeploymentError);
        EXPECT_EQ(resolved.error().display(), c.error);
        // Without an organization id the request carries none.
        ASSERT_TRUE(home.server.wait_for_calls(1));
        EXPECT_EQ(
            home.server.calls().at(0).messages,
            std::vector<std::string>{wire::encode(wire::deployment::v1::GetDeploymentByNameRequest{"nowhere", {}})});
    }
}

class StartRemoteJob : public ::testing::Test {
protected:
    // The state the earlier steps would leave: package pkg-1, deployment deploy-1 and space
    // space-9. The last argument is empty, to check that empty arguments are still sent.
    RemoteJobRunState resolved_state() const {
        auto state = state_for(home.config());
        state.package = pkg::Package{};
        state.package->id = "pkg-1";
        state.deployment = config::DeploymentIdentifier{"prod", "deploy-1"};
        state.space = config::SpaceIdentifier{"team", "space-9"};
        state.job_arguments = {"--epochs", "3", ""};
        return state;
    }

    ControlPlaneHome home;
};

TEST_F(StartRemoteJob, SendsThePackageUserArgumentsLocationDeploymentAndSpace) {
    struct Case {
        ExecutorChoice executor;
        job::ExecutionLocation location;
    };
    // Docker maps to LocalDocker; both EC2 and Ray map to RemoteRay.
    for (const auto& c : {Case{ExecutorChoice::Docker, job::ExecutionLocation::LocalDocker},
                          Case{ExecutorChoice::Ec2, job::ExecutionLocation::RemoteRay},
                          Case{ExecutorChoice::Ray, job::ExecutionLocation::RemoteRay}}) {
        SCOPED_TRACE(static_cast<int>(c.location));
        // A fresh home per case, so calls().at(0) is this case's request.
        ControlPlaneHome local;
        local.server.on(k_create_job_path, FakeReply::ok(created_job("job-42", std::nullopt)));
        ScopedEnv user("USER", "ada");
        auto state = resolved_state();
        // Swaps in this home's configuration so the job goes to its server, not the fixture's.
        state.configuration = local.config();
        auto started = start_remote_job_step(std::move(state), c.executor, util::CancelToken());
        ASSERT_TRUE(started.has_value()) << started.error().to_error().report();
        EXPECT_EQ(started->job->id, "job-42");

        // The request names the package, the user from USER, the arguments as given, the location
        // from the executor, and the deployment and space ids. It is compared as encoded bytes.
        job::CreateJobRequest expected;
        expected.package_id = "pkg-1";
        expected.user_id = "ada";
        expected.input_params = {"--epochs", "3", ""};
        expected.execution_location = c.location;
        expected.deployment_id = "deploy-1";
        expected.space_id = "space-9";
        ASSERT_TRUE(local.server.wait_for_calls(1));
        EXPECT_EQ(local.server.calls().at(0).messages, std::vector<std::string>{wire::encode(expected)});
    }
}

TEST_F(StartRemoteJob, TheUserComesFromUserThenUsername) {
    struct Case {
        const char* name;
        const char* user;
        const char* username;
        std::optional<std::string> sent;  // none: the step fails
        std::string cause;
    };
    // Same order as job_user_id: USER even when empty, then USERNAME when USER is unset or not
    // UTF-8. When both fail, the error's last cause comes from USERNAME.
    const Case cases[] = {
        {"USER", "ada", "bob", "ada", ""},
        {"empty USER", "", "bob", "", ""},
        {"USERNAME", nullptr, "bob", "bob", ""},
        {"USER not UTF-8", "\xff", "bob", "bob", ""},
        {"neither", nullptr, nullptr, std::nullopt, "environment variable not found"},
        {"USERNAME not UTF-8", nullptr, "b\xffo", std::nullopt,
         R"(environment variable was not valid unicode: "b\xFFo")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        home.server.on(k_create_job_path, FakeReply::ok(created_job("job-42", std::nullopt)));
        ScopedEnv user("USER", c.user);
        ScopedEnv username("USERNAME", c.username);
        // The fixture's server keeps calls from earlier cases; before marks where this case's
        // calls begin.
        const auto before = home.server.calls().size();
        auto started = start_remote_job_step(resolved_state(), ExecutorChoice::Ray, util::CancelToken());
        if (c.sent) {
            ASSERT_TRUE(started.has_value());
            ASSERT_TRUE(home.server.wait_for_calls(before + 1));
            const auto request = wire::decode<job::CreateJobRequest>(home.server.calls().back().messages.at(0));
            EXPECT_EQ(request->user_id, *c.sent);
        } else {
            ASSERT_FALSE(started.has_value());
            const auto error = started.error().to_error();
            EXPECT_EQ(error.message(), "No user ID found in environment variables USER or USERNAME)");
            EXPECT_EQ(error.causes().back(), c.cause);
            // A failed user lookup sends no request at all.
            EXPECT_EQ(home.server.calls().size(), before);
        }
    }
}

TEST_F(StartRemoteJob, LogsTheCreatedJobAtWarningLevel) {
    orbo::testing::LogCapture log;
    ScopedEnv user("USER", "ada");
    struct Case {
        std::optional<wire::Timestamp> created_at;
        std::string record;
    };
    // Each job logs three WARN records: its id, its status as a number (Submitted gives 1), and
    // created_at in debug form or None.
    for (const auto& c :
         {Case{wire::Timestamp{1700000000, 5}, "Created At: Some(Timestamp { seconds: 1700000000, nanos: 5 })"},
          Case{std::nullopt, "Created At: None"}}) {
        SCOPED_TRACE(c.record);
        // Cleared per case so only this case's records are compared.
        log.clear();
        home.server.on(k_create_job_path, FakeReply::ok(created_job("job-42", c.created_at)));
        ASSERT_TRUE(start_remote_job_step(resolved_state(), ExecutorChoice::Ray, util::CancelToken()));
        const std::string target = "orbo_sdk::internal::remote_runner";
        EXPECT_EQ(log.of(target),
                  (std::vector<orbo::testing::LogRecord>{
                      {"WARN", target, "Job ID: job-42"}, {"WARN", target, "Status: 1"}, {"WARN", target, c.record}}));
    }
}

TEST_F(StartRemoteJob, FailuresCarryTheStepsContext) {
    orbo::testing::LogCapture log;
    ScopedEnv user("USER", "ada");
    struct Case {
        const char* name;
        FakeReply reply;
        std::string text;
        std::size_t causes;
    };
    // A refused call wraps the status and has two causes; an OK reply without a job has one. Both
    // have kind GeneralError.
    const Case cases[] = {
        {"refused", FakeReply::status(grpc::StatusCode::INTERNAL, "boom"), "Failed to create job", 2},
        {"no job in the reply", FakeReply::ok(""), "Failed to get job from response", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        home.server.on(k_create_job_path, c.reply);
        auto started = start_remote_job_step(resolved_state(), ExecutorChoice::Ray, util::CancelToken());
        ASSERT_FALSE(started.has_value());
        EXPECT_EQ(started.error().kind(), RemoteJobRunError::Kind::GeneralError);
        EXPECT_EQ(started.error().display(), c.text);
        EXPECT_EQ(started.error().to_error().causes().size(), c.causes);
    }
    // Neither failure writes the job's log records.
    EXPECT_TRUE(log.of("orbo_sdk::internal::remote_runner").empty());

    auto state = resolved_state();
    // Pointing the configuration at another address makes creating the job client fail. The step
    // reports that instead of a create-job error.
    state.configuration.service.controlplane_url = "http://example.com:1";
    auto started = start_remote_job_step(std::move(state), ExecutorChoice::Ray, util::CancelToken());
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().display(), "Failed to get job service client");
}

// A whole run against the fake control plane, printing into a string.
class RunJobRemotely : public ::testing::Test {
protected:
    // A one-file project with an existing entrypoint, plus successful replies for package
    // creation, upload and job creation. A run succeeds unless a test overrides one of them.
    RunJobRemotely() {
        m_project.write("main.py", "print('hi')\n");
        pkg::Package package;
        package.id = "pkg-1";
        package.entrypoint = "main.py";
        home.server.on(k_create_package_path, FakeReply::ok(wire::encode(pkg::CreatePackageResponse{package})));
        home.server.on(k_upload_path, FakeReply::ok(wire::encode(pkg::UploadPackageDataResponse{"pkg-1"})));
        home.server.on(k_create_job_path, FakeReply::ok(created_job("job-42", std::nullopt)));
    }

    // Runs the whole pipeline with fixed metadata and Ray. The dependency pins an exact version,
    // as package creation requires. Step lines go to m_out, warnings to m_warnings, with colours
    // only when asked.
    std::expected<void, RemoteJobRunError> run(const config::OrboCLIConfig& config, bool colours = false) {
        packages::OrboPackageMetadata metadata{.name = "main",
                                               .python_version = "3.11",
                                               .project_root = m_project.path().string(),
                                               .entrypoint = "./main.py",
                                               .dependencies = {"trasko==0.4.18"},
                                               .env_vars = std::nullopt};
        return run_job_remotely({.config = config,
                                 .metadata = metadata,
                                 .deployment_argument = std::nullopt,
                                 .executor = ExecutorChoice::Ray,
                                 .job_arguments = {"--epochs", "3"},
                                 .console = util::Console::into(m_out, colours),
                                 .warnings = util::Console::into(m_warnings),
                                 .cancel = util::CancelToken()});
    }
    [[nodiscard]] std::vector<std::string> lines() const { return lines_of(*m_out); }

    ControlPlaneHome home;
    ScopedEnv m_user{"USER", "ada"};
    orbo::testing::ScratchDir m_project;
    // Shared pointers, because the consoles write into the same strings the test later reads.
    std::shared_ptr<std::string> m_out = std::make_shared<std::string>();
    std::shared_ptr<std::string> m_warnings = std::make_shared<std::string>();
};

TEST_F(RunJobRemotely, ASuccessfulRunPrintsElevenLinesAndLogsTheJob) {
    orbo::testing::LogCapture log;
    ASSERT_TRUE(run(home.config()));
    EXPECT_EQ(*m_warnings, "");
    // Each step prints a tick line, and the deployment, package and job steps add detail lines.
    // The package has four sub-steps before its own line.
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "✓ Resolve deployment",
                           " ‣ Using deployment `prod` (deploy-1) and space `team` (space-9)",
                           "✓ Create Package - Process Dependencies",
                           "✓ Create Package - Create zip file",
                           "✓ Create Package - Bundling package",
                           "✓ Create Package - Upload package data",
                           "✓ Create Package",
                           " ‣ Package: https://app.example/acme/~/packages",
                           " ‣ Entrypoint file: main.py",
                           "✓ Start Remote Job",
                           " ‣ Job Dashboard: https://app.example/acme/space-9/jobs/job-42",
                       }));
    const std::string target = "orbo_sdk::internal::remote_runner";
    // The last record for the target is the INFO success message naming the job id.
    EXPECT_EQ(
        log.of(target).back(),
        (orbo::testing::LogRecord{
            "INFO", target, "SUCCESS: Job submitted to remote server. Check status with 'orbo job status job-42'"}));
}

// The archive's warning that a file changed while it was read goes to the
// warnings console, never among the step lines.
TEST_F(RunJobRemotely, AFileThatChangesWhileItIsArchivedIsNamedOnTheWarningsConsole) {
    // 16 << 20 bytes is 16 MiB, so archiving the file takes long enough to overlap the writer's
    // changes.
    const std::string master = orbo::testing::text_of(16 << 20, 1);
    const orbo::testing::PrefixWriter writer(m_project.path() / "log.txt", master,
                                             orbo::testing::PrefixWriter::Cut::ToNothing);
    // Writing a MiB takes a fraction of the time that compressing one does;
    // more runs make room for a loaded machine that held the writer back
    // through one of them.
    for (int round = 0; round < 5 && m_warnings->empty(); ++round) {
        // Cleared per round, so the line count covers only this run.
        m_out->clear();
        ASSERT_TRUE(run(home.config()));
        // The warning must neither add nor alter step lines.
        EXPECT_EQ(lines().size(), 11u) << *m_out;
    }
    EXPECT_TRUE(m_warnings->starts_with("Warning: log.txt changed while it was archived; the package holds the "))
        << *m_warnings;
    // The file's name appears only on the warnings console.
    EXPECT_EQ(m_out->find("log.txt"), std::string::npos) << *m_out;
}

TEST_F(RunJobRemotely, LinksUseTheFrontendAsConfiguredAndPersonalWithoutASlug) {
    auto config = home.config();
    // A trailing slash is kept as configured, which gives the double slash below. Without a slug,
    // the organization part of the links is "personal".
    config.service.frontend_url = "https://app.example/";
    config.default_organization.slug.reset();
    ASSERT_TRUE(run(config));
    EXPECT_EQ(lines().at(7), " ‣ Package: https://app.example//personal/~/packages");
    EXPECT_EQ(lines().at(10), " ‣ Job Dashboard: https://app.example//personal/space-9/jobs/job-42");
}

TEST_F(RunJobRemotely, WithColoursNamesAndLinksAreUnderlinedInsideTheDimLine) {
    ASSERT_TRUE(run(home.config(), true));
    // The tick is green (32), detail lines are dim (2), and names and links are underlined (4).
    // Each underline's reset (0) is followed by the dim line's own reset at its end.
    EXPECT_EQ(lines().at(0), "\x1b[32m✓\x1b[0m Resolve deployment");
    EXPECT_EQ(
        lines().at(1),
        "\x1b[2m ‣ Using deployment `\x1b[4mprod\x1b[0m` (deploy-1) and space `\x1b[4mteam\x1b[0m` (space-9)\x1b[0m");
    EXPECT_EQ(lines().at(7), "\x1b[2m ‣ Package: \x1b[4mhttps://app.example/acme/~/packages\x1b[0m\x1b[0m");
}

TEST_F(RunJobRemotely, AFailedStepPrintsItsCrossAndNothingAfter) {
    // A failing package creation: ticked steps stay, the bundling sub-step and the package step
    // get crosses, and nothing follows.
    home.server.on(k_create_package_path, FakeReply::status(grpc::StatusCode::INTERNAL, "boom"));
    auto result = run(home.config());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), RemoteJobRunError::Kind::CreatePackageError);
    EXPECT_EQ(result.error().display(), "Failed to create package");
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "✓ Resolve deployment",
                           " ‣ Using deployment `prod` (deploy-1) and space `team` (space-9)",
                           "✓ Create Package - Process Dependencies",
                           "✓ Create Package - Create zip file",
                           "✗ Create Package - Bundling package",
                           "✗ Create Package",
                       }));
    // Waits for at least the package call; none of the recorded calls may be job creation.
    ASSERT_TRUE(home.server.wait_for_calls(1));
    for (const auto& call : home.server.calls()) EXPECT_NE(call.method, k_create_job_path);
}

// A temporary directory that cannot be made is the run's message, which
// names the directory and the variable that chose it: "Failed to create
// package" alone gives the user nothing to mend.
TEST_F(RunJobRemotely, AMissingTemporaryDirectoryIsNamedWithItsVariable) {
    const std::string missing = (m_project.path() / "missing").string();
    // TMPDIR points at a directory inside the project that doesn't exist.
    ScopedEnv tmpdir("TMPDIR", missing.c_str());
    auto result = run(home.config());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), "Failed to create zip file: Failed to create temporary directory: " + missing +
                                            " (TMPDIR): No such file or directory (os error 2)");
    // The failure is shown on the package step's line, the last one printed.
    EXPECT_EQ(lines().back(), "✗ Create Package");
}

TEST(RemoteJobRunError, TextsDebugFormsAndChains) {
    // Each cause chain lists the wrapped error and then its own causes. The general error wraps
    // the util::Error, so its text repeats before "status". The create-package and deployment
    // errors list their inner error's text.
    const orbo::test::ErrorForms<RemoteJobRunError> cases[] = {
        {RemoteJobRunError::no_deployment_provided(), k_no_deployment, "NoDeploymentProvided", {}},
        {RemoteJobRunError::no_space_provided(), k_no_space, "NoSpaceProvided", {}},
        {RemoteJobRunError::general(util::Error("Failed to create job", {"status"})),
         "Failed to create job",
         R"x(GeneralError("Failed to create job"))x",
         {"Failed to create job", "status"}},
        {RemoteJobRunError::create_package(packages::CreatePackageError::invalid_dependency_format("np")),
         "Failed to create package",
         R"x(CreatePackageError(InvalidDependencyFormat("np")))x",
         {"Dependency was specified in an invalid format. Expected dependencies with exact versions (e.g. "
          "'numpy==1.23.0') but received: np"}},
        {RemoteJobRunError::deployment(platform::deployment::DeploymentError::not_found("x")),
         "Deployment not found: x",
         R"x(DeploymentError(NotFound("x")))x",
         {"Deployment not found: x"}},
    };
    orbo::test::expect_error_forms(cases);
}

}  // namespace
}  // namespace orbo::sdk::internal::run::remote_runner
