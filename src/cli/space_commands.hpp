#pragma once
// `orbo spaces create|list|show`: the configured organization's spaces.

#include "cli/cli_grammar.hpp"
#include "cli/command_context.hpp"
#include "sdk/internal/config/config.hpp"
#include "util/error.hpp"

namespace orbo::cli {

// Runs one spaces subcommand and prints its result on `context.out`. Every
// failure is the returned error; nothing is reported in-band.
util::Status handle_spaces(const sdk::internal::config::OrboCLIConfig& config, const SpaceCommands& command,
                           const CommandContext& context);

}  // namespace orbo::cli
