/*
 * Turns one parsed command into a call of its handler, after logging has been set up from the
 * environment. A visit over the command variant picks one lambda per command kind. Run, spaces and
 * deployments first load the user configuration and stop with its error when loading fails; auth,
 * init, init-dev and examples go straight to their handlers with the shared context.
 */
#include "cli/dispatcher.hpp"

#include <utility>
#include <variant>

#include "cli/auth_commands.hpp"
#include "cli/deployment_commands.hpp"
#include "cli/examples.hpp"
#include "cli/init_command.hpp"
#include "cli/run_command.hpp"
#include "cli/space_commands.hpp"
#include "sdk/internal/config/config.hpp"
#include "util/log.hpp"

namespace orbo::cli {
namespace {

// Merges the lambdas below into one visitor whose call operators overload by argument type.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};

util::Result<sdk::internal::config::OrboCLIConfig> load_config() {
    auto config = sdk::internal::config::OrboCLIConfig::new_();
    // Converts the configuration's own error type into util::Error so that callers can return it
    // as a status.
    if (!config) return util::fail(config.error().to_error());
    return std::move(*config);
}

}  // namespace

util::Status exec(Cli cli, const CommandContext& context) {
    // First, so that every record of the command, and the failure record
    // written when it fails, goes through the filter the user asked for.
    util::log::init_from_env();

    return std::visit(
        Overloaded{
            [&](const Commands::Run& run) -> util::Status {
                auto config = load_config();
                // Nothing is printed here; the load error itself is the command's outcome.
                if (!config) return util::fail(config.error());
                return handle_run(*config, run, context);
            },
            [&](const Commands::Auth& auth) -> util::Status { return handle_auth(auth.command, context); },
            [&](const Commands::Init&) -> util::Status { return handle_init_command(InitMode::Standard, context); },
            [&](const Commands::InitDev&) -> util::Status {
                return handle_init_command(InitMode::Development, context);
            },
            [&](const Commands::Examples& examples) -> util::Status {
                // Examples receives only the results console, not the whole context.
                return examples::main(examples.folder, context.out);
            },
            [&](const Commands::Spaces& spaces) -> util::Status {
                auto config = load_config();
                if (!config) return util::fail(config.error());
                return handle_spaces(*config, spaces.command, context);
            },
            [&](const Commands::Deployments& deployments) -> util::Status {
                auto config = load_config();
                if (!config) return util::fail(config.error());
                return handle_deployments(*config, deployments.command, context);
            },
        },
        cli.command.value);
}

}  // namespace orbo::cli
