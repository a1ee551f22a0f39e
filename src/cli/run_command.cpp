/*
 * Turns the parsed `orbo run` arguments into one remote job submission: it derives the package
 * metadata from the entry file, maps the executor option onto the runner's choice, and passes all
 * of it to the remote runner along with the command's consoles and cancel token.
 */
#include "cli/run_command.hpp"

#include <filesystem>
#include <optional>

#include "sdk/internal/packages/script_metadata.hpp"
#include "sdk/internal/run/remote_runner.hpp"

namespace orbo::cli {
namespace {

namespace remote_runner = sdk::internal::run::remote_runner;

// No option means Ray; each of the three named executors maps to the runner choice of the same
// name.
remote_runner::ExecutorChoice executor_choice(const std::optional<RemoteExecutor>& option) {
    if (!option) return remote_runner::ExecutorChoice::Ray;
    switch (*option) {
        case RemoteExecutor::Docker: return remote_runner::ExecutorChoice::Docker;
        case RemoteExecutor::Ec2: return remote_runner::ExecutorChoice::Ec2;
        case RemoteExecutor::Ray: return remote_runner::ExecutorChoice::Ray;
    }
    // Reached only for a value outside the enum's three members, which also falls back to Ray.
    return remote_runner::ExecutorChoice::Ray;
}

}  // namespace

util::Status handle_run(const sdk::internal::config::OrboCLIConfig& config, const Commands::Run& run,
                        const CommandContext& context) {
    // The entry file exactly as typed: it is what the package records.
    auto metadata = sdk::internal::packages::OrboPackageMetadata::derive(std::filesystem::path(run.entrypoint_file),
                                                                         std::nullopt);
    // Nothing has been submitted or printed by this function when metadata derivation fails.
    if (!metadata) return util::fail(metadata.error().to_error());

    // Normal output goes to the command's standard console and warnings to its error console; the
    // same cancel token reaches the runner.
    auto submitted = remote_runner::run_job_remotely({.config = config,
                                                      .metadata = std::move(*metadata),
                                                      .deployment_argument = run.deployment,
                                                      .executor = executor_choice(run.remote_executor),
                                                      .job_arguments = run.entrypoint_args,
                                                      .console = context.out,
                                                      .warnings = context.err,
                                                      .cancel = context.cancel});
    if (!submitted) return util::fail(submitted.error().to_error());
    return {};
}

}  // namespace orbo::cli
