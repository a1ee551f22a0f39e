#include "cli/run.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "cli/cli_grammar.hpp"
#include "cli/dispatcher.hpp"
#include "util/fd.hpp"

namespace orbo::cli {

void end_process(const args::Exit& exit, const BeforeExit& before_exit) {
    if (before_exit) before_exit();
    // A reader that went away (EPIPE) or a full disk: the status stays what
    // the parser decided, so there is nothing else to do.
    (void)util::write_all(exit.stream == args::Stream::Stdout ? STDOUT_FILENO : STDERR_FILENO, exit.text);
    std::fflush(nullptr);
    // Parsing ends the process before any command work has started; running
    // static destructors or the host's exit handlers here would only risk
    // touching a host that does not expect to be torn down from inside a call.
    std::_Exit(exit.status);
}

util::Status run(std::vector<std::string> args, const CommandContext& context, const BeforeExit& before_exit) {
    auto cli = parse_cli(args);
    if (!cli) end_process(cli.error(), before_exit);
    return exec(std::move(*cli), context);
}

}  // namespace orbo::cli
