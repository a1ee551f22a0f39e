#pragma once
// `orbo init` and `orbo init-dev`: log in, ask before replacing an existing
// configuration, run the set-up wizard, and print the configuration the file
// then holds.

#include "cli/command_context.hpp"
#include "sdk/internal/config/config.hpp"
#include "util/error.hpp"
#include "util/terminal.hpp"

namespace orbo::cli {

enum class InitMode {
    Standard,     // `orbo init`: the production service
    Development,  // `orbo init-dev`: endpoints chosen by the user
};

// What the command talks to besides the context: the terminal of its
// questions (standard error in the product) and the two built-in endpoint
// pairs, which tests replace with their own servers.
struct InitEnvironment {
    util::Terminal& terminal;
    sdk::internal::config::OrboServiceConfig production;
    sdk::internal::config::OrboServiceConfig local;
};

// How the command ended when it did not fail.
enum class InitEnd {
    Configured,  // the configuration was printed
    GaveUp,      // the wizard gave up after printing why; the process is to end with status 1
};

// The command's steps:
//   1. log in on the production dashboard (Standard) or the local one
//      (Development), with the cached token when it is still valid;
//   2. "Configuring production environment..." / "Configuring development environment...";
//   3. an existing configuration: "Existing config detected" and the question
//      "Would you like to override it?" (no: the file is left as it is);
//      a missing one: nothing; an unreadable one: "Could not retrieve config (<error>)";
//   4. the wizard, given the existing configuration only after a yes;
//   5. the file read again and printed under "Configuration:" /
//      "Development configuration:", followed by an empty line.
// Fails with the login's error, the confirmation's error ("IO error: not a
// terminal" without a terminal), the wizard's error or the re-read's error.
util::Result<InitEnd> run_init_command(InitMode mode, const CommandContext& context, InitEnvironment& environment);

// The command as the dispatcher runs it, on the process's terminal with the
// built-in endpoints. When the wizard gives up, the process ends here with
// status 1, after `context.before_exit`.
util::Status handle_init_command(InitMode mode, const CommandContext& context);

}  // namespace orbo::cli
