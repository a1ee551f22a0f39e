#include "cli/run.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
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

namespace {

// Whether `failure` is a write that found standard output's reader gone: a
// broken pipe in its chain, and standard output a pipe (or socket) that no
// one reads any more.
bool output_reader_gone(const util::Error& failure) {
    const std::vector<std::string> chain = failure.chain();
    if (std::find(chain.begin(), chain.end(), util::os_error_text(EPIPE)) == chain.end()) return false;
    pollfd output{STDOUT_FILENO, POLLOUT, 0};
    return ::poll(&output, 1, 0) == 1 && (output.revents & (POLLERR | POLLHUP)) != 0;
}

// The end the system gives a writer whose reader went away, which the host
// (Python ignores SIGPIPE) had turned into an error: no message, status 141.
[[noreturn]] void end_by_broken_pipe(const BeforeExit& before_exit) {
    if (before_exit) before_exit();
    std::fflush(nullptr);
    (void)std::signal(SIGPIPE, SIG_DFL);
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    (void)::pthread_sigmask(SIG_UNBLOCK, &pipe_only, nullptr);
    (void)std::raise(SIGPIPE);
    std::_Exit(128 + SIGPIPE);
}

}  // namespace

util::Status run(std::vector<std::string> args, const CommandContext& context, const BeforeExit& before_exit) {
    auto cli = parse_cli(args);
    if (!cli) end_process(cli.error(), before_exit);
    util::Status outcome = exec(std::move(*cli), context);
    if (!outcome && output_reader_gone(outcome.error())) end_by_broken_pipe(before_exit);
    return outcome;
}

}  // namespace orbo::cli
