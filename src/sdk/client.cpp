// The submission road of the SDK, step by step: the run's private directory,
// the environment (generated files, uploads, CreateEnvironment), then the job.

#include "sdk/client.hpp"

#include <fmt/format.h>

#include "controlplane/fork_handling.hpp"
#include "sdk/artifact_listing.hpp"
#include "sdk/env_masking.hpp"
#include "sdk/internal/run/job_submission.hpp"
#include "sdk/internal/service_clients.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "wire/codec.hpp"

namespace orbo::sdk {
namespace fs = std::filesystem;

namespace {

constexpr const char* k_target = "orbo_sdk::client";

// The environment's debug form with its variables' values hidden: only the
// secret-looking ones arrive masked, and no variable's value belongs in a log.
std::string environment_for_log(wire::common::v1::Environment environment) {
    for (auto& entry : environment.environment_variables) entry.second = "<hidden>";
    return wire::debug_text(environment);
}

util::Status check_cancelled(const util::CancelToken& cancel) {
    if (cancel.cancelled()) return util::fail(util::k_cancelled_message);
    return {};
}

}  // namespace

util::Result<std::shared_ptr<const OrboClient>> OrboClient::try_default() {
    // First, so that it stands even when a later step fails.
    util::log::init_from_env();
    auto config = internal::config::OrboCLIConfig::new_();
    if (!config) return util::fail(config.error().to_error());
    auto dir = util::files::TempDir::create("orbo-client-");
    if (!dir) return util::fail(fmt::format("Failed to create temporary directory: {}", dir.error().message()));
    return std::make_shared<const OrboClient>(std::move(*config), std::move(*dir));
}

util::Status OrboClient::run(const OrboJob& job, const std::vector<OrboFunctionArg>& args,
                             const util::CancelToken& cancel) const {
    // A process forked while this runs must keep off the connections, unless
    // the caller gave up on it: the fork then waits for it to wind down.
    const controlplane::WorkInFlight in_flight(cancel);
    // Each run writes its generated files into a directory of its own (mode
    // 0700), so that runs that overlap never upload each other's files. It
    // goes when the run ends, whatever the outcome.
    auto run_dir = util::files::TempDir::create(temp_dir(), "run-");
    if (!run_dir) {
        return util::fail(run_dir.error().context(
            fmt::format("Failed to create the run's directory in the client's temporary directory {}",
                        util::text::lossy_utf8(temp_dir().native()))));
    }

    auto environment = create_environment(job, run_dir->path(), cancel);
    if (!environment) return util::fail(environment.error());
    ORBO_INFO(k_target, "Created environment: {}", environment_for_log(*environment));
    if (auto checked = check_cancelled(cancel); !checked) return checked;
    return submit(job, args, *environment, cancel);
}

util::Result<wire::common::v1::Environment> OrboClient::create_environment(const OrboJob& job, const fs::path& run_dir,
                                                                           const util::CancelToken& cancel) const {
    // 1. The artifacts, the generated files written first.
    auto artifacts = get_artifact_info_from_includes(job, run_dir, cancel);
    if (!artifacts) return util::fail(artifacts.error());

    // 2. The artifact service (credentials first: a login happens before any upload).
    auto artifact_client = internal::get_artifact_service_client(m_config.service, cancel);
    if (!artifact_client) return util::fail(artifact_client.error());

    // 3. Hash and upload; the connection goes with the uploader, and the file
    // of the environment's values with its upload.
    std::map<std::string, std::string> artifact_map;
    {
        const EnvironmentFile environment_file = std::move(artifacts->environment_file);
        internal::uploads::ArtifactUploader uploader(
            std::make_shared<internal::uploads::ControlPlaneArtifactService>(std::move(*artifact_client)),
            std::make_shared<const internal::uploads::HttpClient>());
        auto uploaded = uploader.parallel_upload_artifacts(artifacts->artifacts, cancel);
        if (!uploaded) return util::fail(uploaded.error().context("Failed to upload artifacts to artifact store"));
        artifact_map = std::move(*uploaded);
    }

    // 4. The environment service, over a second credentials look-up and channel.
    auto environment_client = internal::get_environment_service_client(m_config.service, cancel);
    if (!environment_client) {
        return util::fail(environment_client.error().context("Failed to get environment service client"));
    }

    // 5. The organization is checked only now, after the uploads.
    if (!m_config.default_organization.id) return util::fail("No organization id found in config");

    // 6.-7. The request: the control plane sees masked values only; the real
    // ones travel in corvane_environ.env.
    wire::environment::v1::CreateEnvironmentRequest request;
    request.organization_id = *m_config.default_organization.id;
    request.python_version = job.env.python_version;
    request.python_requirements = job.env.requirements;
    for (auto& [key, value] : env_masking::mask_environment_variables(job.env.environ)) {
        request.environment_variables.emplace(key, std::move(value));
    }
    request.artifact_path_to_sha256_hash = std::move(artifact_map);

    // 8. One call.
    auto reply = environment_client->create_environment(request);
    if (!reply) return util::fail(reply.error().to_error());
    if (!reply->environment) return util::fail("Failed to create environment");
    return std::move(*reply->environment);
}

util::Status OrboClient::submit(const OrboJob& job, const std::vector<OrboFunctionArg>& args,
                                const wire::common::v1::Environment& environment,
                                const util::CancelToken& cancel) const {
    auto client = internal::run::job_service(m_config.service, cancel);
    if (!client) return util::fail(std::move(client.error()));

    auto user_id = internal::run::job_user_id();
    if (!user_id) return util::fail(std::move(user_id.error()));
    if (!m_config.default_deployment) return util::fail("client has no configured deployment.");
    if (!m_config.default_space) return util::fail("client has no configured space.");

    const internal::run::JobPlacement placement{
        .user_id = std::move(*user_id),
        .location = wire::job::v1::ExecutionLocation::RemoteRay,
        .deployment_id = m_config.default_deployment->id,
        .space_id = m_config.default_space->id,
    };
    const auto request = internal::run::job_request(internal::run::EnvironmentCode{environment.environment_id},
                                                    placement, job.options, input_params(args));
    auto created = internal::run::create_job(*client, request);
    if (!created) return util::fail(std::move(created.error()));
    ORBO_INFO(k_target, "Job execution details: {}", wire::debug_text(*created));
    return {};
}

util::Result<OrboClient::RunArtifacts> OrboClient::get_artifact_info_from_includes(const OrboJob& job,
                                                                                   const fs::path& dir,
                                                                                   const util::CancelToken& cancel) {
    std::vector<fs::path> paths = job.env.includes;
    auto runner_files = job.create_runner_files(dir);
    if (!runner_files) return util::fail(runner_files.error());
    auto environment_file = job.create_environment_file(dir);
    if (!environment_file) return util::fail(environment_file.error());
    paths.insert(paths.end(), runner_files->begin(), runner_files->end());
    auto listed = list_artifacts(paths, cancel);
    if (!listed) return util::fail(listed.error());
    // Under its own name, whatever path opens it.
    listed->push_back({environment_file->path(), EnvironmentFile::k_name});
    return RunArtifacts{std::move(*listed), std::move(*environment_file)};
}

std::vector<std::string> input_params(const std::vector<OrboFunctionArg>& args) {
    std::vector<std::string> out;
    out.reserve(args.size() * 2);
    for (const OrboFunctionArg& arg : args) {
        out.push_back("--" + arg.name);
        out.push_back(arg.value);
    }
    return out;
}

}  // namespace orbo::sdk
