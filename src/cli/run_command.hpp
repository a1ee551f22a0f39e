#pragma once
// `orbo run ENTRY_FILE [--deployment D] [--remote-executor E] [ARGS...]`:
// reads the entry script's metadata, then resolves the deployment, packages
// and uploads the project (the current directory) and creates the job,
// printing one line per step and the dashboard links.

#include "cli/cli_grammar.hpp"
#include "cli/command_context.hpp"
#include "sdk/internal/config/config.hpp"
#include "util/error.hpp"

namespace orbo::cli {

// A metadata failure ends the command before any step line is printed; a
// failed step ends it with that step's error (its text is the command's).
util::Status handle_run(const sdk::internal::config::OrboCLIConfig& config, const Commands::Run& run,
                        const CommandContext& context);

}  // namespace orbo::cli
