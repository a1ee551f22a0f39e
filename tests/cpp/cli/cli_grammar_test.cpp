/*
 * Tests parse_cli, which turns argv into a Cli record or into an Exit holding the text, the stream
 * and the status to finish with. The parse helper puts a full program path in front of the tokens.
 * The run, spaces and deployments helpers build the expected records, which PrintTo spells out
 * when a comparison fails. The tables cover each command's parse, help and version requests,
 * missing commands, how argv[0] becomes the program name, and how colour follows the stream a text
 * goes to.
 */
#include "cli/cli_grammar.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include "support/help_texts.hpp"

namespace orbo::cli {

// Readable failures: the record as the command line would spell it.
void PrintTo(const Cli& cli, std::ostream* os) {
    // Optional strings print quoted or as none, and a missing remote executor prints as -1, so an
    // empty value and an absent one look different.
    const auto opt = [](const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : std::string("none"); };
    std::visit(
        [&](const auto& command) {
            using T = std::decay_t<decltype(command)>;
            // Only Run is spelled out field by field; any other command prints just its index in
            // the variant.
            if constexpr (std::is_same_v<T, Commands::Run>) {
                *os << "Run{" << command.entrypoint_file << ", deployment=" << opt(command.deployment)
                    << ", executor=" << (command.remote_executor ? static_cast<int>(*command.remote_executor) : -1)
                    << ", args=[";
                for (const auto& arg : command.entrypoint_args) *os << "\"" << arg << "\" ";
                *os << "]}";
            } else {
                *os << "variant " << cli.command.value.index();
            }
        },
        cli.command.value);
}

namespace {

using args::Exit;
using args::Stream;
using namespace testing;

// The last part of the program path becomes the program name, so the texts read "orbo".
std::expected<Cli, Exit> parse(std::vector<std::string> tokens, args::Colours colours = {}) {
    tokens.insert(tokens.begin(), "/usr/local/bin/orbo");
    return parse_cli(tokens, colours);
}

// The arguments follow the order of Commands::Run's fields: entry point file, deployment, remote
// executor, then the job's own arguments.
Cli run(std::string file, std::optional<std::string> deployment, std::optional<RemoteExecutor> executor,
        std::vector<std::string> job_args) {
    return Cli{Commands{Commands::Run{std::move(file), std::move(deployment), executor, std::move(job_args)}}};
}

Cli spaces(SpaceCommands command) { return Cli{Commands{Commands::Spaces{std::move(command)}}}; }
Cli deployments(DeploymentCommands command) { return Cli{Commands{Commands::Deployments{std::move(command)}}}; }

TEST(CliGrammar, ParsesEveryCommand) {
    struct Case {
        std::vector<std::string> tokens;
        Cli expected;
    };
    using D = DeploymentCommands;
    using S = SpaceCommands;
    // After the entry point, run still reads its own options until the first job argument; from
    // then on every token, even --help, -h or --, goes to the job. deployments create defaults the
    // type to kubernetes. spaces show and deployments delete keep --id and --name in separate
    // optional fields. "--deployment=" gives an empty but present value, and text after the first
    // = stays in the value.
    const Case cases[] = {
        {{"run", "job.py"}, run("job.py", {}, {}, {})},
        {{"run", "--deployment", "my-deployment", "job.py", "--name", "John", "--count", "5"},
         run("job.py", "my-deployment", {}, {"--name", "John", "--count", "5"})},
        // Options are recognised up to the first job argument, wherever they stand.
        {{"run", "job.py", "--deployment", "d", "x"}, run("job.py", "d", {}, {"x"})},
        {{"run", "job.py", "--count", "5", "--deployment", "x"},
         run("job.py", {}, {}, {"--count", "5", "--deployment", "x"})},
        {{"run", "job.py", "x", "--help"}, run("job.py", {}, {}, {"x", "--help"})},
        {{"run", "job.py", "x", "-h", "--", "--remote-executor"},
         run("job.py", {}, {}, {"x", "-h", "--", "--remote-executor"})},
        {{"run", "job.py", "--name", "a"}, run("job.py", {}, {}, {"--name", "a"})},
        {{"run", "job.py", "-n", "-5"}, run("job.py", {}, {}, {"-n", "-5"})},
        {{"run", "job.py", "-V"}, run("job.py", {}, {}, {"-V"})},
        {{"run", "job.py", "-hx"}, run("job.py", {}, {}, {"-hx"})},
        // "--" before the first job argument is dropped and ends option recognition.
        {{"run", "job.py", "--", "--deployment", "d"}, run("job.py", {}, {}, {"--deployment", "d"})},
        {{"run", "--", "--odd.py", "a"}, run("--odd.py", {}, {}, {"a"})},
        {{"run", "-"}, run("-", {}, {}, {})},
        {{"run", "--remote-executor=ray", "job.py"}, run("job.py", {}, RemoteExecutor::Ray, {})},
        {{"run", "--remote-executor", "docker", "job.py"}, run("job.py", {}, RemoteExecutor::Docker, {})},
        {{"run", "job.py", "--remote-executor", "ec2"}, run("job.py", {}, RemoteExecutor::Ec2, {})},
        {{"run", "--deployment=a=b", "job.py"}, run("job.py", "a=b", {}, {})},
        {{"run", "--deployment=", "job.py"}, run("job.py", "", {}, {})},
        {{"auth", "login"}, Cli{Commands{Commands::Auth{AuthCommands{AuthCommands::Login{}}}}}},
        {{"auth", "logout"}, Cli{Commands{Commands::Auth{AuthCommands{AuthCommands::Logout{}}}}}},
        {{"init"}, Cli{Commands{Commands::Init{}}}},
        {{"init-dev"}, Cli{Commands{Commands::InitDev{}}}},
        {{"examples", "my folder"}, Cli{Commands{Commands::Examples{"my folder"}}}},
        {{"examples", "--", "-dir"}, Cli{Commands{Commands::Examples{"-dir"}}}},
        {{"spaces", "create", "--name", "s"}, spaces(S{S::Create{"s"}})},
        {{"spaces", "list"}, spaces(S{S::List{}})},
        {{"spaces", "show", "--id", "a"}, spaces(S{S::Show{"a", {}}})},
        {{"spaces", "show", "--name=b"}, spaces(S{S::Show{{}, "b"}})},
        {{"deployments", "create", "--name", "x"}, deployments(D{D::Create{"x", "kubernetes"}})},
        {{"deployments", "create", "--type", "shared", "--name", "x"}, deployments(D{D::Create{"x", "shared"}})},
        {{"deployments", "list"}, deployments(D{D::List{}})},
        {{"deployments", "delete", "--id", "deploy-12345678"}, deployments(D{D::Delete{"deploy-12345678", {}}})},
        {{"deployments", "delete", "--name", "my-app"}, deployments(D{D::Delete{{}, "my-app"}})},
        {{"deployments", "show"}, deployments(D{D::Show{}})},
        {{"deployments", "show", "--name", "my-app"}, deployments(D{D::Show{"my-app"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.tokens));
        const auto parsed = parse(c.tokens);
        ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
        EXPECT_EQ(*parsed, c.expected);
    }
}

// Help and version requests end the parse with status 0 on stdout. Whichever of -h and -V comes
// first in a cluster wins, and --version stops before later words are checked. For run, spaces and
// deployments, -h gives the short help and --help the long one. The help subcommand, at any level,
// gives the same text as --help there.
TEST(CliGrammar, HelpAndVersionThatWereAskedFor) {
    struct Case {
        std::vector<std::string> tokens;
        std::string expected;
    };
    const Case cases[] = {
        {{"-h"}, help_text("root")},
        {{"--help"}, help_text("root")},
        {{"help"}, help_text("root")},
        {{"-hV"}, help_text("root")},
        {{"-V"}, "orbo-cli 0.1.0\n"},
        {{"--version"}, "orbo-cli 0.1.0\n"},
        {{"-Vh"}, "orbo-cli 0.1.0\n"},
        {{"--version", "spaces", "bogus"}, "orbo-cli 0.1.0\n"},
        {{"run", "-h"}, help_text("run")},
        {{"run", "job.py", "-h"}, help_text("run")},
        {{"run", "--help"}, help_text("run_long")},
        {{"run", "job.py", "--help"}, help_text("run_long")},
        {{"help", "run"}, help_text("run_long")},
        {{"auth", "-h"}, help_text("auth")},
        {{"auth", "--help"}, help_text("auth")},
        {{"help", "auth"}, help_text("auth")},
        {{"auth", "help"}, help_text("auth")},
        {{"auth", "login", "--help"}, help_text("auth_login")},
        {{"auth", "help", "logout"}, help_text("auth_logout")},
        {{"init", "-h"}, help_text("init")},
        {{"init-dev", "--help"}, help_text("init_dev")},
        {{"help", "init-dev"}, help_text("init_dev")},
        {{"examples", "--help"}, help_text("examples")},
        {{"spaces", "-h"}, help_text("spaces")},
        {{"spaces", "--help"}, help_text("spaces_long")},
        {{"help", "spaces"}, help_text("spaces_long")},
        {{"spaces", "help"}, help_text("spaces_long")},
        {{"spaces", "create", "-h"}, help_text("spaces_create")},
        {{"spaces", "create", "--name", "x", "--help"}, help_text("spaces_create")},
        {{"spaces", "list", "--help"}, help_text("spaces_list")},
        {{"help", "spaces", "show"}, help_text("spaces_show")},
        {{"spaces", "show", "--id", "a", "--name", "b", "-h"}, help_text("spaces_show")},
        {{"deployments", "-h"}, help_text("deployments")},
        {{"deployments", "--help"}, help_text("deployments_long")},
        {{"deployments", "help"}, help_text("deployments_long")},
        {{"help", "deployments", "create"}, help_text("deployments_create")},
        {{"deployments", "list", "-h"}, help_text("deployments_list")},
        {{"deployments", "delete", "--help"}, help_text("deployments_delete")},
        {{"deployments", "help", "show"}, help_text("deployments_show")},
        {{"help", "help"}, help_text("help")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.tokens));
        const auto parsed = parse(c.tokens);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error(), (Exit{std::string(c.expected), Stream::Stdout, 0}));
    }
}

// Without a command, even after a lone --, the help of the level reached goes to stderr with
// status 2. It is the same text that -h gives there.
TEST(CliGrammar, MissingCommandShowsHelpAsAnError) {
    struct Case {
        std::vector<std::string> tokens;
        std::string expected;
    };
    const Case cases[] = {
        {{}, help_text("root")},
        {{"--"}, help_text("root")},
        {{"auth"}, help_text("auth")},
        {{"spaces"}, help_text("spaces")},
        {{"deployments"}, help_text("deployments")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.tokens));
        const auto parsed = parse(c.tokens);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error(), (Exit{std::string(c.expected), Stream::Stderr, 2}));
    }
}

TEST(CliGrammar, ProgramNameComesFromTheFirstArgument) {
    // Returns the Usage line of the exit text; each argv here stops at a missing command, so
    // parse_cli returns an exit.
    const auto usage_of = [](std::vector<std::string> argv) {
        const std::string text = parse_cli(argv, {}).error().text;
        const auto start = text.find("Usage: ");
        return text.substr(start, text.find('\n', start) - start);
    };
    // The name is the last non-empty path part of argv[0], so a trailing slash is skipped. When
    // argv is empty, or argv[0] is empty or just "/", orbo-cli is used.
    EXPECT_EQ(usage_of({"orbo"}), "Usage: orbo <COMMAND>");
    EXPECT_EQ(usage_of({"/venv/bin/orbo", "spaces"}), "Usage: orbo spaces <COMMAND>");
    EXPECT_EQ(usage_of({"tools/orbo/"}), "Usage: orbo <COMMAND>");
    EXPECT_EQ(usage_of({}), "Usage: orbo-cli <COMMAND>");
    EXPECT_EQ(usage_of({""}), "Usage: orbo-cli <COMMAND>");
    EXPECT_EQ(usage_of({"/"}), "Usage: orbo-cli <COMMAND>");
}

// Colour is switched per stream. Help goes to stdout and is coloured when stdout_on is set, while
// the error for an unknown command goes to stderr and has no escape sequence when stderr_on is
// off.
TEST(CliGrammar, ColoursFollowEachStream) {
    const auto help = parse({"-h"}, {.stdout_on = true, .stderr_on = false});
    EXPECT_NE(help.error().text.find("\x1b[1;4mUsage:\x1b[0m \x1b[1morbo\x1b[0m <COMMAND>"), std::string::npos);
    EXPECT_NE(help.error().text.find("  \x1b[1m-h\x1b[0m, \x1b[1m--help\x1b[0m     Print help"), std::string::npos);

    const auto error = parse({"bogus"}, {.stdout_on = true, .stderr_on = false});
    EXPECT_EQ(error.error().text.find('\x1b'), std::string::npos);

    // With only stderr coloured, the error for a bad --remote-executor value has escape sequences
    // around the label, the value, the option and each possible value.
    const auto coloured = parse({"run", "--remote-executor", "x"}, {.stdout_on = false, .stderr_on = true});
    EXPECT_EQ(coloured.error().text,
              "\x1b[1;31merror:\x1b[0m invalid value '\x1b[33mx\x1b[0m' for '\x1b[1m--remote-executor "
              "<REMOTE_EXECUTOR>\x1b[0m'\n"
              "  [possible values: \x1b[32mdocker\x1b[0m, \x1b[32mec2\x1b[0m, \x1b[32mray\x1b[0m]\n"
              "\n"
              "For more information, try '\x1b[1m--help\x1b[0m'.\n");
}

}  // namespace
}  // namespace orbo::cli
