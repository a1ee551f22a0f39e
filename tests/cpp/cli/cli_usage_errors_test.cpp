/*
 * Feeds malformed command lines to parse_cli and checks the exact error text for each, along with
 * the stream it goes to and the exit status. Each case is a token list and a full expected
 * message. The loop puts a program path in front of the tokens to form argv. error() builds the
 * expected message by wrapping a headline and an optional tail of tips and usage between the
 * 'error: ' prefix and the '--help' trailer. The cases are grouped by kind of failure: undeclared
 * arguments, unknown subcommands, bad or missing values, both options of an exactly-one pair,
 * missing required arguments and repeated options.
 */
#include <gtest/gtest.h>

#include "cli/cli_grammar.hpp"

namespace orbo::cli {
namespace {

// Trailer shared by every expected message. Its two leading newlines put a blank line between the
// hint and whatever comes before it.
constexpr std::string_view k_more = "\n\nFor more information, try '--help'.\n";
// Run usage line that several cases expect word for word. Other run cases expect a different usage
// line, with no [OPTIONS] or with --deployment spelled out, so it is not used everywhere.
constexpr std::string_view k_run_usage = "Usage: orbo run [OPTIONS] <ENTRYPOINT_FILE> [ENTRYPOINT_ARGS]...";

// Joins the 'error: ' prefix, the headline, the caller's tail and k_more. With an empty rest,
// error("x") gives "error: x" followed directly by the blank line and the '--help' hint.
std::string error(std::string_view message, std::string_view rest = {}) {
    // Each view is turned into a std::string before joining, because operator+ cannot join a
    // string literal and a string_view.
    return "error: " + std::string(message) + std::string(rest) + std::string(k_more);
}

TEST(CliGrammar, UsageErrors) {
    // One row per command line: tokens leave out the program name, and expected is the whole text
    // the parser must return.
    struct Case {
        std::vector<std::string> tokens;
        std::string expected;
    };
    // Copied into a std::string so the literal tails below can be joined to it with +, which a
    // const char* and a string_view would not allow.
    const std::string run_usage(k_run_usage);
    // The --id/--name rows in both orders show that the conflict message names the option given
    // first, and that the usage line shows only that option.
    const Case cases[] = {
        // A token that the command does not declare.
        {{"run", "--name", "a", "job.py"},
         error("unexpected argument '--name' found",
               "\n\ntip: to pass '--name' as a value, use '-- --name'\n\n" + run_usage)},
        {{"run", "--version"},
         error("unexpected argument '--version' found",
               "\n\ntip: to pass '--version' as a value, use '-- --version'\n\n" + run_usage)},
        {{"run", "-V", "job.py"},
         error("unexpected argument '-V' found", "\n\ntip: to pass '-V' as a value, use '-- -V'\n\n" + run_usage)},
        {{"run", "--deploy", "x", "job.py"},
         error("unexpected argument '--deploy' found",
               "\n\ntip: a similar argument exists: '--deployment'\n"
               "tip: to pass '--deploy' as a value, use '-- --deploy'\n\n"
               "Usage: orbo run --deployment <DEPLOYMENT> <ENTRYPOINT_FILE> [ENTRYPOINT_ARGS]...")},
        {{"spaces", "create", "--nam", "x"},
         error("unexpected argument '--nam' found",
               "\n\ntip: a similar argument exists: '--name'\n\nUsage: orbo spaces create --name <NAME>")},
        {{"examples", "a", "b"}, error("unexpected argument 'b' found", "\n\nUsage: orbo examples <FOLDER>")},
        {{"examples", "a", "--force"},
         error("unexpected argument '--force' found",
               "\n\ntip: to pass '--force' as a value, use '-- --force'\n\nUsage: orbo examples <FOLDER>")},
        {{"init", "now"}, error("unexpected argument 'now' found", "\n\nUsage: orbo init")},
        {{"spaces", "-V"}, error("unexpected argument '-V' found", "\n\nUsage: orbo spaces <COMMAND>")},
        {{"-x"}, error("unexpected argument '-x' found", "\n\nUsage: orbo <COMMAND>")},
        {{"--", "spaces"},
         error("unexpected argument 'spaces' found",
               "\n\ntip: subcommand 'spaces' exists; to use it, remove the '--' before it\n\nUsage: orbo <COMMAND>")},
        {{"--help=x"},
         error("unexpected value 'x' for '--help' found; no more were expected", "\n\nUsage: orbo <COMMAND>")},
        // A subcommand that the command does not have.
        {{"bogus"}, error("unrecognized subcommand 'bogus'", "\n\nUsage: orbo <COMMAND>")},
        {{"spacs", "list"},
         error("unrecognized subcommand 'spacs'",
               "\n\ntip: a similar subcommand exists: 'spaces'\n\nUsage: orbo <COMMAND>")},
        {{"deployments", "remove"}, error("unrecognized subcommand 'remove'", "\n\nUsage: orbo deployments <COMMAND>")},
        {{"auth", "logn"},
         error("unrecognized subcommand 'logn'",
               "\n\ntip: some similar subcommands exist: 'logout', 'login'\n\nUsage: orbo auth <COMMAND>")},
        {{"help", "spaces", "delete"}, error("unrecognized subcommand 'delete'", "\n\nUsage: orbo spaces <COMMAND>")},
        {{"help", "run", "job.py"}, error("unrecognized subcommand 'job.py'", "\n\n" + run_usage)},
        // A value outside the allowed ones, or none at all.
        {{"run", "job.py", "--remote-executor", "Docker"},
         error("invalid value 'Docker' for '--remote-executor <REMOTE_EXECUTOR>'",
               "\n  [possible values: docker, ec2, ray]\n\ntip: a similar value exists: 'docker'")},
        {{"run", "--remote-executor=lambda", "job.py"},
         error("invalid value 'lambda' for '--remote-executor <REMOTE_EXECUTOR>'",
               "\n  [possible values: docker, ec2, ray]")},
        {{"deployments", "create", "--name", "x", "--type", "Shared"},
         error("invalid value 'Shared' for '--type <type>'",
               "\n  [possible values: kubernetes, shared]\n\ntip: a similar value exists: 'shared'")},
        {{"run", "job.py", "--remote-executor"},
         error("a value is required for '--remote-executor <REMOTE_EXECUTOR>' but none was supplied",
               "\n  [possible values: docker, ec2, ray]")},
        {{"deployments", "create", "--name", "x", "--type"},
         error("a value is required for '--type <type>' but none was supplied",
               "\n  [possible values: kubernetes, shared]")},
        {{"deployments", "create", "--name", "x", "--type="},
         error("a value is required for '--type <type>' but none was supplied",
               "\n  [possible values: kubernetes, shared]")},
        {{"run", "--deployment"}, error("a value is required for '--deployment <DEPLOYMENT>' but none was supplied")},
        {{"run", "--deployment", "--remote-executor", "ray", "job.py"},
         error("a value is required for '--deployment <DEPLOYMENT>' but none was supplied")},
        {{"run", "--deployment", "--", "job.py"},
         error("a value is required for '--deployment <DEPLOYMENT>' but none was supplied")},
        {{"spaces", "show", "--id", "-h"}, error("a value is required for '--id <ID>' but none was supplied")},
        // Both options of an exactly-one pair.
        {{"spaces", "show", "--id", "a", "--name", "b"},
         error("the argument '--id <ID>' cannot be used with '--name <NAME>'",
               "\n\nUsage: orbo spaces show --id <ID>")},
        {{"spaces", "show", "--name", "b", "--id", "a"},
         error("the argument '--name <NAME>' cannot be used with '--id <ID>'",
               "\n\nUsage: orbo spaces show --name <NAME>")},
        {{"deployments", "delete", "--id", "a", "--name=b"},
         error("the argument '--id <ID>' cannot be used with '--name <NAME>'",
               "\n\nUsage: orbo deployments delete --id <ID>")},
        // Required arguments missing.
        {{"run"},
         error("the following required arguments were not provided:\n  <ENTRYPOINT_FILE>",
               "\n\nUsage: orbo run <ENTRYPOINT_FILE> [ENTRYPOINT_ARGS]...")},
        {{"run", "--deployment", "d"},
         error("the following required arguments were not provided:\n  <ENTRYPOINT_FILE>",
               "\n\nUsage: orbo run --deployment <DEPLOYMENT> <ENTRYPOINT_FILE> [ENTRYPOINT_ARGS]...")},
        {{"examples"},
         error("the following required arguments were not provided:\n  <FOLDER>", "\n\nUsage: orbo examples <FOLDER>")},
        {{"spaces", "create"},
         error("the following required arguments were not provided:\n  --name <NAME>",
               "\n\nUsage: orbo spaces create --name <NAME>")},
        {{"spaces", "show"},
         error("the following required arguments were not provided:\n  --id <ID>\n  --name <NAME>",
               "\n\nUsage: orbo spaces show --id <ID> --name <NAME>")},
        {{"deployments", "delete"},
         error("the following required arguments were not provided:\n  --id <ID>\n  --name <NAME>",
               "\n\nUsage: orbo deployments delete --id <ID> --name <NAME>")},
        {{"deployments", "create", "--type", "shared"},
         error("the following required arguments were not provided:\n  --name <NAME>",
               "\n\nUsage: orbo deployments create --name <NAME> --type <type>")},
        // An option given twice.
        {{"run", "--deployment", "a", "--deployment", "b", "job.py"},
         error("the argument '--deployment <DEPLOYMENT>' cannot be used multiple times", "\n\n" + run_usage)},
        {{"spaces", "show", "--id", "a", "--id=b"},
         error("the argument '--id <ID>' cannot be used multiple times", "\n\nUsage: orbo spaces show [OPTIONS]")},
        {{"deployments", "create", "--name", "x", "--type", "shared", "--type", "shared"},
         error("the argument '--type <type>' cannot be used multiple times",
               "\n\nUsage: orbo deployments create [OPTIONS] --name <NAME>")},
    };
    for (const auto& c : cases) {
        // argv[0] is a full program path, yet every expected usage line says 'orbo', so the
        // parser's messages do not depend on it.
        std::vector<std::string> argv{"/usr/bin/orbo"};
        argv.insert(argv.end(), c.tokens.begin(), c.tokens.end());
        // Prints the whole argv with any failed expectation, so the failing row can be identified
        // within the single loop.
        SCOPED_TRACE(::testing::PrintToString(argv));
        // The second argument is an empty brace-initialised value, so every row must fail on its
        // tokens alone.
        const auto parsed = parse_cli(argv, {});
        // ASSERT stops the test at the first row that parses, because error() must not be read
        // from a successful result.
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().text, c.expected);
        // Every kind of usage error in the table goes to stderr with status 2, so these two checks
        // are the same for every row.
        EXPECT_EQ(parsed.error().stream, args::Stream::Stderr);
        EXPECT_EQ(parsed.error().status, 2);
    }
}

}  // namespace
}  // namespace orbo::cli
