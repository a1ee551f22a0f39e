#pragma once
// The body of `orbo run`: three steps over one state, with lines between them
// that name the deployment and space, the package page, the entry file and
// the job's dashboard link.
//
//   ✓ Resolve deployment
//    ‣ Using deployment `prod` (deploy-1) and space `team` (space-9)
//   ✓ Create Package - ...            (four nested steps)
//   ✓ Create Package
//    ‣ Package: <dashboard>/<slug>/~/packages
//    ‣ Entrypoint file: main.py
//   ✓ Start Remote Job
//    ‣ Job Dashboard: <dashboard>/<slug>/<space id>/jobs/<job id>
//
// The first failing step ends the run (its line shows a red cross and the
// step's name); what earlier steps created stays on the control plane.
// Log target "orbo_sdk::internal::remote_runner".

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "sdk/internal/config/config.hpp"
#include "sdk/internal/packages/create_package.hpp"
#include "sdk/internal/packages/script_metadata.hpp"
#include "sdk/internal/platform/deployment.hpp"
#include "sdk/internal/platform/space.hpp"
#include "util/cancel.hpp"
#include "util/case_error.hpp"
#include "util/console.hpp"
#include "util/error.hpp"
#include "wire/messages.hpp"

namespace orbo::sdk::internal::run::remote_runner {

// Where the job is asked to run: docker is the local Docker executor, the
// others (and no choice at all) the remote Ray cluster.
enum class ExecutorChoice { Docker, Ec2, Ray };

wire::job::v1::ExecutionLocation execution_location(ExecutorChoice choice);

struct RemoteJobRunState {
    std::optional<wire::orbopackage::v1::Package> package;  // "Create Package"
    std::optional<wire::job::v1::Job> job;                  // "Start Remote Job"
    config::OrboCLIConfig configuration;
    std::vector<std::string> job_arguments;
    packages::OrboPackageMetadata metadata;
    std::optional<std::string> deployment_argument;         // --deployment, as typed
    std::optional<config::DeploymentIdentifier> deployment;  // "Resolve deployment"
    std::optional<config::SpaceIdentifier> space;            // "Resolve deployment"
};

enum class RemoteJobRunErrorKind {
    CreatePackageError,
    GeneralError,
    NoDeploymentProvided,
    NoSpaceProvided,
    DeploymentError,
    SpaceError,
};

// The cases with a payload wrap another error, which stays under the general
// error with its own causes (a general error's message comes once more).
class RemoteJobRunError
    : public util::CaseError<RemoteJobRunError, RemoteJobRunErrorKind, packages::CreatePackageError, util::Error,
                             platform::deployment::DeploymentError, platform::space::SpaceError> {
public:
    static constexpr std::array k_cases{
        Case{Kind::CreatePackageError, "CreatePackageError", "Failed to create package", util::CauseOf::Payload},
        Case{Kind::GeneralError, "GeneralError", "{}", util::CauseOf::Payload},
        Case{Kind::NoDeploymentProvided, "NoDeploymentProvided",
             "No deployment provided: run `orbo init` to specify a default deployment to use or provide it "
             "manually with --deployment"},
        Case{Kind::NoSpaceProvided, "NoSpaceProvided",
             "No space provided: run `orbo init` to specify a default space to use"},
        Case{Kind::DeploymentError, "DeploymentError", "{}", util::CauseOf::Payload},
        Case{Kind::SpaceError, "SpaceError", "{}", util::CauseOf::Payload},
    };

    static RemoteJobRunError create_package(packages::CreatePackageError error) {
        return {Kind::CreatePackageError, std::move(error)};
    }
    static RemoteJobRunError general(util::Error error) { return {Kind::GeneralError, std::move(error)}; }
    static RemoteJobRunError no_deployment_provided() { return RemoteJobRunError(Kind::NoDeploymentProvided); }
    static RemoteJobRunError no_space_provided() { return RemoteJobRunError(Kind::NoSpaceProvided); }
    static RemoteJobRunError deployment(platform::deployment::DeploymentError error) {
        return {Kind::DeploymentError, std::move(error)};
    }
    // No step of the run produces it: the space is always the configured one.
    static RemoteJobRunError space(platform::space::SpaceError error) { return {Kind::SpaceError, std::move(error)}; }

private:
    RemoteJobRunError(Kind kind, Payload payload = {}) : CaseError(kind, std::move(payload)) {}
};
static_assert(util::cases_follow_kinds(RemoteJobRunError::k_cases));

using RemoteJobRunResult = std::expected<RemoteJobRunState, RemoteJobRunError>;

// One run: what it submits, and where it reports.
struct RemoteJobRun {
    config::OrboCLIConfig config;
    packages::OrboPackageMetadata metadata;
    std::optional<std::string> deployment_argument;  // --deployment, as typed
    ExecutorChoice executor = ExecutorChoice::Ray;
    std::vector<std::string> job_arguments;
    util::Console console;     // the progress lines
    util::Console warnings;    // what is no log record: a file that changed while it was archived
    util::CancelToken cancel;  // every network wait gives up when it fires
};

// Submits the job: resolves the deployment (the configured default, or
// `deployment_argument`: an id as it stands when it begins "deploy-",
// otherwise a name looked up in the configured organization) and takes the
// configured space, creates and uploads the package, creates the job with
// `job_arguments` in their order. Logs "SUCCESS: Job submitted to remote
// server. Check status with 'orbo job status <id>'" at info level.
std::expected<void, RemoteJobRunError> run_job_remotely(const RemoteJobRun& run);

// The steps, in their order.
RemoteJobRunResult resolve_deployment_step(RemoteJobRunState state, const util::CancelToken& cancel);
RemoteJobRunResult create_package_step(RemoteJobRunState state, const util::Console& console,
                                       const util::Console& warnings, const util::CancelToken& cancel);
RemoteJobRunResult start_remote_job_step(RemoteJobRunState state, ExecutorChoice executor,
                                         const util::CancelToken& cancel);

}  // namespace orbo::sdk::internal::run::remote_runner
