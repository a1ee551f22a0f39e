#pragma once
// The command line as one call: match the process arguments against the
// grammar, then carry out the command. Help, version and usage errors end the
// process during parsing; nothing after them runs.

#include <functional>
#include <string>
#include <vector>

#include "cli/args.hpp"
#include "cli/command_context.hpp"
#include "util/error.hpp"

namespace orbo::cli {

// Runs just before the process ends during parsing, so that whatever the host
// still holds in its own buffers (the Python streams) reaches the terminal
// before the parser's text.
using BeforeExit = std::function<void()>;

// Parses `args` (`args[0]` is the program path) and executes the command with
// `context`. Returns the command's outcome; returns nothing at all when
// parsing ends the process, or when the command failed because standard
// output lost its reader (`orbo ... | head`): the process then ends quietly,
// by SIGPIPE, as any program in a pipeline does whose reader went away.
util::Status run(std::vector<std::string> args, const CommandContext& context, const BeforeExit& before_exit = {});

// Writes `exit.text` to its stream (a failed write, such as a closed pipe, is
// ignored), flushes the C streams and ends the process with `exit.status`.
// No destructor or exit handler runs.
[[noreturn]] void end_process(const args::Exit& exit, const BeforeExit& before_exit = {});

}  // namespace orbo::cli
