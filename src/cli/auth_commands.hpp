#pragma once
// `orbo auth login` and `orbo auth logout`.

#include "cli/cli_grammar.hpp"
#include "cli/command_context.hpp"
#include "util/error.hpp"

namespace orbo::cli {

// Runs one auth subcommand.
// `login` starts a new browser login, whatever the token cache holds, on the
// configured dashboard (the production dashboard when no configuration can be
// loaded), stores the token and prints "You are now logged in!". The login's
// error is the outcome; a Ctrl-C ends the wait through the context's token.
// `logout` is not offered yet: it fails with "not yet implemented: Logout
// functionality not yet implemented" and touches no file.
util::Status handle_auth(const AuthCommands& command, const CommandContext& context);

}  // namespace orbo::cli
