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

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sdk/internal/config/config.hpp"
#include "sdk/internal/platform/deployment.hpp"
#include "sdk/internal/run/packages.hpp"
#include "sdk/internal/run/script_metadata.hpp"
#include "sdk/internal/platform/space.hpp"
#include "util/cancel.hpp"
#include "util/console.hpp"
#include "util/error.hpp"
#include "wire/messages.hpp"

namespace orbo::sdk::internal::remote_runner {

// Where the job is asked to run: docker is the local Docker executor, the
// others (and no choice at all) the remote Ray cluster.
enum class ExecutorChoice { Docker, Ec2, Ray };

wire::job::v1::ExecutionLocation execution_location(ExecutorChoice choice);

struct RemoteJobRunState {
    std::optional<wire::orbopackage::v1::Package> package;  // "Create Package"
    std::optional<wire::job::v1::Job> job;                  // "Start Remote Job"
    OrboCLIConfig configuration;
    std::vector<std::string> job_arguments;
    OrboPackageMetadata metadata;
    std::optional<std::string> deployment_argument;         // --deployment, as typed
    std::optional<DeploymentIdentifier> deployment;         // "Resolve deployment"
    std::optional<SpaceIdentifier> space;                   // "Resolve deployment"
};

class RemoteJobRunError {
public:
    enum class Kind {
        CreatePackageError,
        GeneralError,
        NoDeploymentProvided,
        NoSpaceProvided,
        DeploymentError,
        SpaceError,
    };

    static RemoteJobRunError create_package(packages::CreatePackageError error) {
        return RemoteJobRunError(Kind::CreatePackageError, std::move(error));
    }
    static RemoteJobRunError general(util::Error error) { return RemoteJobRunError(Kind::GeneralError, std::move(error)); }
    static RemoteJobRunError no_deployment_provided() { return RemoteJobRunError(Kind::NoDeploymentProvided, std::monostate{}); }
    static RemoteJobRunError no_space_provided() { return RemoteJobRunError(Kind::NoSpaceProvided, std::monostate{}); }
    static RemoteJobRunError deployment(deployment::DeploymentError error) {
        return RemoteJobRunError(Kind::DeploymentError, std::move(error));
    }
    // No step of the run produces it: the space is always the configured one.
    static RemoteJobRunError space(space::SpaceError error) { return RemoteJobRunError(Kind::SpaceError, std::move(error)); }

    [[nodiscard]] Kind kind() const { return m_kind; }

    //   CreatePackageError    "Failed to create package"
    //   GeneralError          the general error's outermost message
    //   NoDeploymentProvided  "No deployment provided: run `orbo init` to specify a default
    //                          deployment to use or provide it manually with --deployment"
    //   NoSpaceProvided       "No space provided: run `orbo init` to specify a default space to use"
    //   DeploymentError       the deployment error's own text
    //   SpaceError            the space error's own text
    [[nodiscard]] std::string display() const;
    // The case name, with the payload's debug form in parentheses when it has one.
    [[nodiscard]] std::string debug() const;
    // Message: display(). Causes: the wrapped error and its chain (the general
    // error's message once more, then its causes); none for the two cases
    // without payload.
    [[nodiscard]] util::Error to_error() const;

private:
    using Payload = std::variant<std::monostate, packages::CreatePackageError, util::Error, deployment::DeploymentError,
                                 space::SpaceError>;
    RemoteJobRunError(Kind kind, Payload payload) : m_kind(kind), m_payload(std::move(payload)) {}

    Kind m_kind;
    Payload m_payload;
};

using RemoteJobRunResult = std::expected<RemoteJobRunState, RemoteJobRunError>;

// Submits the job: resolves the deployment (the configured default, or
// `deployment_argument`: an id as it stands when it begins "deploy-",
// otherwise a name looked up in the configured organization) and takes the
// configured space, creates and uploads the package, creates the job with
// `job_arguments` in their order. Progress lines go to `console`; every
// network wait gives up when `cancel` fires. Logs "SUCCESS: Job submitted to
// remote server. Check status with 'orbo job status <id>'" at info level.
std::expected<void, RemoteJobRunError> run_job_remotely(const OrboCLIConfig& config, const OrboPackageMetadata& metadata,
                                                        const std::optional<std::string>& deployment_argument,
                                                        ExecutorChoice executor,
                                                        const std::vector<std::string>& job_arguments,
                                                        const util::Console& console, const util::CancelToken& cancel);

// The steps, in their order.
RemoteJobRunResult resolve_deployment_step(RemoteJobRunState state, const util::CancelToken& cancel);
RemoteJobRunResult create_package_step(RemoteJobRunState state, const util::Console& console,
                                       const util::CancelToken& cancel);
RemoteJobRunResult start_remote_job_step(RemoteJobRunState state, ExecutorChoice executor,
                                         const util::CancelToken& cancel);

// The job's user: USER when it is set and valid UTF-8 (also when empty), else
// USERNAME under the same condition. The error is USERNAME's look-up failure:
// "environment variable not found" or "environment variable was not valid unicode: <debug text>".
util::Result<std::string> user_id_from_environment();

}  // namespace orbo::sdk::internal::remote_runner
