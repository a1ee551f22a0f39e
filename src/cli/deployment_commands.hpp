#pragma once
// `orbo deployments create|list|delete|show`.

#include "cli/cli_grammar.hpp"
#include "cli/command_context.hpp"
#include "sdk/internal/config/config.hpp"
#include "util/error.hpp"

namespace orbo::cli {

// Runs one deployments subcommand and prints its result on `context.out`.
// `list` and `create` return their failures; `delete` and `show` report a
// failed look-up, deletion or retrieval as a red line and still succeed (as
// does a failed agent-token fetch after `create`). A failed write is always
// the returned error.
util::Status handle_deployments(const sdk::internal::config::OrboCLIConfig& config, const DeploymentCommands& command,
                                const CommandContext& context);

}  // namespace orbo::cli
