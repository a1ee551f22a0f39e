/*
 * Drives `orbo run` as three steps chained through RunSteps over one RemoteJobRunState, with a
 * console listener reporting each step. Resolving the deployment fills deployment and space,
 * creating the package fills package, and starting the job fills job; each step clears its own
 * fields first and sets them only on success. The display lines read those fields through
 * set_field, so each one relies on the steps before it having run. The error of the first failing
 * step is what run_job_remotely returns.
 */
#include "sdk/internal/run/remote_runner.hpp"

#include <fmt/format.h>

#include <memory>
#include <stdexcept>

#include "links/organization_links.hpp"
#include "sdk/internal/run/job_submission.hpp"
#include "sdk/internal/step_ui.hpp"
#include "util/log.hpp"
#include "wire/codec.hpp"

namespace orbo::sdk::internal::run::remote_runner {
namespace {

constexpr const char* k_log_target = "orbo_sdk::internal::remote_runner";

// The fields that the display lines and the later steps read are set by the
// steps before them whenever those succeed; a missing one is a fault of this
// module, never an outcome of the run.
template <class T>
const T& set_field(const std::optional<T>& field, const char* name) {
    // Throws a logic_error rather than returning a RemoteJobRunError: getting here means the steps
    // ran out of order, not that the run failed.
    if (!field) throw std::logic_error(fmt::format("the remote run reached a step without its {}", name));
    return *field;
}

}  // namespace

wire::job::v1::ExecutionLocation execution_location(ExecutorChoice choice) {
    using wire::job::v1::ExecutionLocation;
    // Both Ec2 and Ray map to RemoteRay; only Docker asks for the local executor.
    return choice == ExecutorChoice::Docker ? ExecutionLocation::LocalDocker : ExecutionLocation::RemoteRay;
}

RemoteJobRunResult resolve_deployment_step(RemoteJobRunState state, const util::CancelToken& cancel) {
    // Cleared first, so these fields hold only what this pass decides.
    state.deployment.reset();
    state.space.reset();
    const config::OrboCLIConfig& config = state.configuration;

    if (!state.deployment_argument) {
        // With no --deployment, the configured default is used as it stands, with no look-up.
        if (!config.default_deployment) return std::unexpected(RemoteJobRunError::no_deployment_provided());
        state.deployment = *config.default_deployment;
    } else {
        const std::string& value = *state.deployment_argument;
        // Resolution uses the default organization's id; for example, `--deployment prod`
        // resolving to deploy-1 gives the name prod and the id deploy-1.
        auto id = platform::deployment::resolve_deployment_identifier(config.service, value,
                                                                      config.default_organization.id, cancel);
        if (!id) return std::unexpected(RemoteJobRunError::deployment(std::move(id.error())));
        // The name shown is the value as typed, not the control plane's own.
        state.deployment = config::DeploymentIdentifier{value, std::move(*id)};
    }

    // Checked only now: a look-up by name has already happened by this point.
    if (!config.default_space) return std::unexpected(RemoteJobRunError::no_space_provided());
    // The space is always the configured default; this step never looks one up.
    state.space = *config.default_space;
    return state;
}

RemoteJobRunResult create_package_step(RemoteJobRunState state, const util::Console& console,
                                       const util::Console& warnings, const util::CancelToken& cancel) {
    state.package.reset();
    auto package = packages::create_package(state.configuration, state.metadata, console, warnings, cancel);
    if (!package) {
        // Only the text of this one tells the user what to mend (TMPDIR
        // naming a directory that is not there, say): it is the run's message.
        if (package.error().no_temporary_directory()) {
            // Wrapping the display text in a general error makes that text the run's message
            // instead of "Failed to create package".
            return std::unexpected(RemoteJobRunError::general(util::Error(package.error().display())));
        }
        return std::unexpected(RemoteJobRunError::create_package(std::move(package.error())));
    }
    state.package = std::move(*package);
    return state;
}

RemoteJobRunResult start_remote_job_step(RemoteJobRunState state, ExecutorChoice executor,
                                         const util::CancelToken& cancel) {
    state.job.reset();
    // The client is obtained before the user id, so a credentials or channel failure is reported
    // even when USER and USERNAME are both unusable.
    auto client = job_service(state.configuration.service, cancel);
    if (!client) return std::unexpected(RemoteJobRunError::general(std::move(client.error())));
    auto user_id = job_user_id();
    if (!user_id) return std::unexpected(RemoteJobRunError::general(std::move(user_id.error())));
    const JobPlacement placement{
        .user_id = std::move(*user_id),
        .location = execution_location(executor),
        .deployment_id = set_field(state.deployment, "deployment").id,
        .space_id = set_field(state.space, "space").id,
    };
    // The options stay empty, and the job arguments are copied in their order into input_params.
    const auto request = job_request(PackageCode{set_field(state.package, "package").id}, placement, JobOptions{},
                                     state.job_arguments);

    auto job = create_job(*client, request);
    if (!job) return std::unexpected(RemoteJobRunError::general(std::move(job.error())));
    ORBO_WARN(k_log_target, "Job ID: {}", job->id);
    // The status is logged as its numeric enum value, and the creation time as Some(<debug text>)
    // or None.
    ORBO_WARN(k_log_target, "Status: {}", static_cast<std::int32_t>(job->status));
    ORBO_WARN(k_log_target, "Created At: {}",
              job->created_at ? "Some(" + wire::debug_text(*job->created_at) + ")" : std::string("None"));
    state.job = std::move(*job);
    return state;
}

std::expected<void, RemoteJobRunError> run_job_remotely(const RemoteJobRun& run) {
    RemoteJobRunState state{
        .package = std::nullopt,
        .job = std::nullopt,
        .configuration = run.config,
        .job_arguments = run.job_arguments,
        .metadata = run.metadata,
        .deployment_argument = run.deployment_argument,
        .deployment = std::nullopt,
        .space = std::nullopt,
    };
    // Copied out so the display lambdas can capture it by value.
    const util::style::Style style = run.console.style();

    using Steps = RunSteps<RemoteJobRunState, RemoteJobRunError>;
    std::vector<std::shared_ptr<Steps::Listener>> listeners{
        std::make_shared<ConsoleListener<RemoteJobRunState, RemoteJobRunError>>(run.console)};
    // The steps run in the order they are chained here, each one receiving the state returned by
    // the one before.
    auto finished =
        Steps(std::move(listeners))
            .step("Resolve deployment",
                  [&run](RemoteJobRunState s) { return resolve_deployment_step(std::move(s), run.cancel); })
            .display([style](const RemoteJobRunState& s) {
                const auto& deployment = set_field(s.deployment, "deployment");
                const auto& space = set_field(s.space, "space");
                return fmt::format("Using deployment `{}` ({}) and space `{}` ({})", style.underline(deployment.name),
                                   deployment.id, style.underline(space.name), space.id);
            })
            .step("Create Package",
                  [&run](RemoteJobRunState s) {
                      return create_package_step(std::move(s), run.console, run.warnings, run.cancel);
                  })
            .display([style](const RemoteJobRunState& s) {
                const auto link =
                    links::organization_links(s.configuration).page(links::OrganizationPage::Packages).build();
                return "Package: " + style.underline(link.to_string());
            })
            .display([](const RemoteJobRunState& s) {
                return "Entrypoint file: " + set_field(s.package, "package").entrypoint;
            })
            .step("Start Remote Job",
                  [&run](RemoteJobRunState s) { return start_remote_job_step(std::move(s), run.executor, run.cancel); })
            .display([style](const RemoteJobRunState& s) {
                // The dashboard link needs both the configured space's id and the new job's id.
                const auto link = links::organization_links(s.configuration)
                                      .space_link_builder(set_field(s.space, "space").id)
                                      .job_link_builder(set_field(s.job, "job").id)
                                      .build();
                return "Job Dashboard: " + style.underline(link.to_string());
            })
            .run(std::move(state));
    if (!finished) return std::unexpected(std::move(finished.error()));
    // Reached only when every step succeeded, so the job field has been set.
    ORBO_INFO(k_log_target, "SUCCESS: Job submitted to remote server. Check status with 'orbo job status {}'",
              set_field(finished->job, "job").id);
    return {};
}

}  // namespace orbo::sdk::internal::run::remote_runner
