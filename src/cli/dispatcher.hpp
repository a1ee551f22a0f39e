#pragma once
// Carries out one parsed command: installs the logger, loads the user
// configuration for the commands that work on it, and hands the command to
// its handler.

#include "cli/cli_grammar.hpp"
#include "cli/command_context.hpp"
#include "util/error.hpp"

namespace orbo::cli {

// The handler's outcome, unchanged. For `run`, `spaces ...` and
// `deployments ...` a configuration that cannot be loaded is the outcome, and
// nothing is printed.
util::Status exec(Cli cli, const CommandContext& context);

}  // namespace orbo::cli
