/*
 * Builds the tree of commands and arguments that the `args` parser reads, and pairs each command
 * with a maker that turns that command's parsed matches into the typed records of
 * `cli_grammar.hpp`. `leaf` gives a command that yields its own record, and `group` folds its
 * subcommands into the parent `Command` and into one maker that picks the chosen child by name.
 * `parse_cli` builds the grammar afresh, parses `argv` against its `Command` tree, then runs the
 * root maker over the matches. When no record comes back, the failure is turned into an exit on
 * standard error with status 2.
 */
#include "cli/cli_grammar.hpp"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orbo::cli {
namespace {

using args::Arg;
using args::Command;
using args::Matches;

// Becomes the `long_about` of `run`, so it is the text that the long help page of that command
// shows.
constexpr const char* k_run_long_about =
    "Run an corvane job remotely on the configured Corvane cloud platform\n"
    "\n"
    "This command behaves pretty much like a simple call to `python ...`, as if `orbo run` was simply\n"
    "an alias to a call to the `python` binary. This job file can be a normal Python script (executed with\n"
    "the Pythonic `if __name__ == \"__main__\": ...` pattern) using a Python CLI library of\n"
    "your choice (e.g. `argparse` which is available on the std library).\n"
    "\n"
    "`orbo` will execute your Python workload as an Corvane job remotely on the Corvane cloud platform. "
    "In addition to the\n"
    "usual functionality of running just `python` on your local machine, it also manages:\n"
    "\n"
    "1. Virtual Environment: `orbo` will run your code in the same Virtual Environment as what it would be "
    "if run remotely with `orbo run ...`\n"
    "2. Persisted Logs/Metrics: `orbo` will persist your run's logs and metrics on the Corvane Platform\n"
    "3. Managed Infrastructure: `orbo` will automatically find the appropriate machine type and handle job "
    "autoscaling\n"
    "\n"
    "Example:\n"
    "\n"
    "    // Equivalent to `python job.py --name \"John\" --count 5`\n"
    "    $ orbo run --deployment my-deployment job.py --name \"John\" --count 5\n";

constexpr const char* k_spaces_long_about =
    "Manage spaces on the Corvane cloud platform.\n"
    "This command provides operations for managing your spaces in the Corvane cloud.\n"
    "Spaces allow you to organize your projects and resources in the Corvane cloud.\n"
    "Example:\n"
    "    $ orbo spaces create --name my-space\n"
    "    $ orbo spaces list\n"
    "    $ orbo spaces show --name my-space\n";

constexpr const char* k_deployments_long_about =
    "Manage deployments on the Corvane cloud platform.\n"
    "\n"
    "This command provides operations for managing your deployments in the Corvane cloud.\n"
    "Deployments allow you to manage your applications and services in the Corvane cloud.\n"
    "\n"
    "Example:\n"
    "    $ orbo deployments create --name my-app --type kubernetes\n"
    "    $ orbo deployments list\n"
    "    $ orbo deployments delete --id deploy-12345678\n"
    "    $ orbo deployments delete --name my-app\n"
    "    $ orbo deployments show --name my-app\n";

// What makes a record from the matches of one command: `Record` is what the
// parent's record holds (the alternatives of `Commands` for a command of the
// root, those of `SpaceCommands` for a subcommand of `spaces`, ...). A group
// gives no record when the parser chose none of its subcommands.
template <class Record>
using MakeRecord = std::function<std::optional<Record>(const Matches&)>;

// One command of the grammar with what makes its record, so that the parser's
// tree and the records cannot drift apart.
template <class Record>
struct Entry {
    // For a group, `group` has already appended each subcommand's `Command` here, so this is the
    // whole subtree that the parser sees.
    Command command;
    // Called on this command's own matches: for a subcommand, that is the `subcommand_matches` of
    // its parent, not the root's.
    MakeRecord<Record> record;
};

// The record a holder keeps for its chosen subcommand (a `SpaceCommands`'s
// alternatives for `Commands::Spaces`).
template <class Holder>
using HeldRecord = decltype(decltype(Holder::command)::value);

using RootRecord = HeldRecord<Cli>;
using AuthRecord = HeldRecord<Commands::Auth>;
using SpaceRecord = HeldRecord<Commands::Spaces>;
using DeploymentRecord = HeldRecord<Commands::Deployments>;

// A command that runs; `make` turns its matches into its record.
template <class Record, class Make>
Entry<Record> leaf(Command command, Make make) {
    // The lambda returns `std::optional<Record>`, so a concrete alternative such as
    // `Commands::Run` converts into the variant and then into a present optional. A leaf therefore
    // always yields a record.
    return {std::move(command), [make](const Matches& matches) -> std::optional<Record> { return make(matches); }};
}

// A command without arguments: its record is empty.
template <class Record, class Empty>
Entry<Record> leaf(Command command) {
    // `Empty` must be given explicitly, as in `leaf<SpaceRecord, SpaceCommands::List>`. The
    // matches are ignored, so this form only suits commands that declare no arguments.
    return leaf<Record>(std::move(command), [](const Matches&) { return Empty{}; });
}

// A command whose subcommands make the records; `Holder` (`Commands::Spaces`)
// keeps the chosen one's record inside the parent's `Record`.
template <class Holder, class Record = RootRecord>
Entry<Record> group(Command command, std::vector<Entry<HeldRecord<Holder>>> subcommands) {
    // Name and maker of each subcommand, looked up at parse time by the name that the parser
    // matched.
    std::vector<std::pair<std::string, MakeRecord<HeldRecord<Holder>>>> makers;
    for (auto& subcommand : subcommands) {
        // The name is copied out before the next line moves the `Command` away; swapping the two
        // lines would read a moved-from name.
        makers.emplace_back(subcommand.command.name, std::move(subcommand.record));
        command.subcommands.push_back(std::move(subcommand.command));
    }
    // The lambda takes `makers` by move, so the returned entry owns every child's maker, and
    // through nesting the makers of grandchildren as well.
    return {std::move(command), [makers = std::move(makers)](const Matches& matches) -> std::optional<Record> {
                // Without a chosen subcommand there is no record. `parse_cli` turns that into its
                // "unrecognized subcommand" exit.
                if (!matches.subcommand_matches) return std::nullopt;
                for (const auto& [name, make] : makers) {
                    // Linear search in declaration order. With duplicate subcommand names, the
                    // first declared one would always win.
                    if (name != matches.subcommand) continue;
                    auto held = make(*matches.subcommand_matches);
                    // A nested group that made no record passes the failure upward rather than
                    // building a half-filled holder.
                    if (!held) return std::nullopt;
                    // Wraps the child's record twice, for example `SpaceCommands::Show` into
                    // `SpaceCommands{Show}` and then into `Commands::Spaces`. That holder then
                    // converts into `Record`, the variant of `Commands`.
                    return Holder{{std::move(*held)}};
                }
                // Reached only when the matched name has no maker among this group's subcommands.
                return std::nullopt;
            }};
}

// One of `--id` and `--name`, never both.
Arg one_of_id(std::string help) {
    // Used together with `one_of_name`. The conflict rule and the "required unless present" rule
    // ask the parser for exactly one of `--id` and `--name`, which the `Show` and `Delete` records
    // count on.
    return Arg{.id = "id",
               .long_name = "id",
               .value_name = "ID",
               .help = std::move(help),
               .conflicts_with = {"name"},
               .required_unless_present = {"name"}};
}

// Mirrors `one_of_id`, and each of the two names the other. Using only one of them would leave an
// argument required unless an undeclared argument is present.
Arg one_of_name(std::string help) {
    return Arg{.id = "name",
               .long_name = "name",
               .value_name = "NAME",
               .help = std::move(help),
               .conflicts_with = {"id"},
               .required_unless_present = {"id"}};
}

// Maps the strings in `possible_values` of `--remote-executor` onto the enum: "docker" gives
// Docker, "ec2" gives Ec2, and "ray" falls through to Ray.
RemoteExecutor remote_executor(const std::string& name) {
    if (name == "docker") return RemoteExecutor::Docker;
    if (name == "ec2") return RemoteExecutor::Ec2;
    return RemoteExecutor::Ray;  // the parser admits nothing else
}

Entry<RootRecord> run_command() {
    // A root leaf: its `Commands::Run` is held directly in the variant of `Commands`.
    return leaf<RootRecord>(
        Command{.name = "run",
                .about = "Run an Corvane job on the cloud platform",
                .long_about = k_run_long_about,
                .args =
                    {
                        Arg{.id = "entrypoint_file",
                            .value_name = "ENTRYPOINT_FILE",
                            .help = "Path to the Python file to execute as the Corvane job",
                            .required = true},
                        Arg{.id = "deployment",
                            .long_name = "deployment",
                            .value_name = "DEPLOYMENT",
                            .help = "Deployment name to run the job in (optional, defaults to deployment name when "
                                    "setup with `orbo init`)"},
                        Arg{.id = "remote_executor",
                            .long_name = "remote-executor",
                            .value_name = "REMOTE_EXECUTOR",
                            .help = "Specify the execution environment (optional, defaults to EC2)",
                            .possible_values = {"docker", "ec2", "ray"}},
                        Arg{.id = "entrypoint_args",
                            .value_name = "ENTRYPOINT_ARGS",
                            .help = "Arguments passed to the job function in --param value format These arguments "
                                    "must match the parameters defined in your Python file Example: --name \"John "
                                    "Doe\" --count 5",
                            .multiple = true,
                            .trailing = true,
                            .allow_hyphen_values = true},
                    }},
        [](const Matches& matches) {
            // An absent `--remote-executor` stays absent in the record. No default executor is
            // chosen here.
            const auto executor = matches.value("remote_executor");
            // `entrypoint_file` is required, so `value_or("")` only covers matches that lack it.
            // `entrypoint_args` collects the trailing values, including hyphen-led ones such as
            // `--count`.
            return Commands::Run{
                .entrypoint_file = matches.value("entrypoint_file").value_or(""),
                .deployment = matches.value("deployment"),
                .remote_executor = executor ? std::optional(remote_executor(*executor)) : std::nullopt,
                .entrypoint_args = matches.values("entrypoint_args"),
            };
        });
}

Entry<RootRecord> auth_command() {
    // Uses the default `Record`, `RootRecord`. Because a subcommand is required and
    // `help_when_empty` is set, a bare "orbo auth" ends as that command's help on standard error
    // with status 2.
    return group<Commands::Auth>(
        Command{
            .name = "auth", .about = "Authentication commands", .subcommand_required = true, .help_when_empty = true},
        {
            leaf<AuthRecord, AuthCommands::Login>(Command{.name = "login", .about = "Login to your account"}),
            leaf<AuthRecord, AuthCommands::Logout>(Command{.name = "logout", .about = "Logout from your account"}),
        });
}

Entry<RootRecord> examples_command() {
    // The record holds the required folder path. `value_or("")` matters only if the parser were to
    // let it through unset.
    return leaf<RootRecord>(
        Command{.name = "examples",
                .args = {Arg{.id = "folder",
                             .value_name = "FOLDER",
                             .help = "Path to a folder where an example project should be dumped into",
                             .required = true}}},
        [](const Matches& matches) { return Commands::Examples{matches.value("folder").value_or("")}; });
}

Entry<RootRecord> spaces_command() {
    // `show` takes the `--id` or `--name` pair, so its record has exactly one of the two set.
    return group<Commands::Spaces>(
        Command{.name = "spaces",
                .about = "Manage spaces on the Corvane cloud platform",
                .long_about = k_spaces_long_about,
                .subcommand_required = true,
                .help_when_empty = true},
        {
            leaf<SpaceRecord>(
                Command{.name = "create",
                        .about = "Create a new space",
                        .args = {Arg{.id = "name",
                                     .long_name = "name",
                                     .value_name = "NAME",
                                     .help = "Name of the space to create",
                                     .required = true}}},
                [](const Matches& matches) { return SpaceCommands::Create{matches.value("name").value_or("")}; }),
            leaf<SpaceRecord, SpaceCommands::List>(Command{.name = "list", .about = "List all spaces"}),
            leaf<SpaceRecord>(
                Command{.name = "show",
                        .about = "Show details for a specific space",
                        .args = {one_of_id("ID of the space to show (one of these is required)"),
                                 one_of_name("Name of the space to show (one of these is required)")}},
                [](const Matches& matches) { return SpaceCommands::Show{matches.value("id"), matches.value("name")}; }),
        });
}

Entry<RootRecord> deployments_command() {
    return group<Commands::Deployments>(
        Command{.name = "deployments",
                .about = "Manage deployments on the Corvane cloud platform",
                .long_about = k_deployments_long_about,
                .subcommand_required = true,
                .help_when_empty = true},
        {
            leaf<DeploymentRecord>(Command{.name = "create",
                                           .about = "Create a new deployment",
                                           .args = {Arg{.id = "name",
                                                        .long_name = "name",
                                                        .value_name = "NAME",
                                                        .help = "Deployment name",
                                                        .required = true},
                                                    Arg{.id = "type",
                                                        .long_name = "type",
                                                        .value_name = "type",
                                                        .help = "Deployment type",
                                                        .possible_values = {"kubernetes", "shared"},
                                                        .default_value = "kubernetes"}}},
                                   [](const Matches& matches) {
                                       // The fallback "kubernetes" repeats the argument's
                                       // `default_value`, so the record holds it whether or not
                                       // the parser fills in defaults.
                                       return DeploymentCommands::Create{matches.value("name").value_or(""),
                                                                         matches.value("type").value_or("kubernetes")};
                                   }),
            leaf<DeploymentRecord, DeploymentCommands::List>(Command{.name = "list", .about = "List all deployments"}),
            leaf<DeploymentRecord>(
                Command{.name = "delete",
                        .about = "Delete a deployment",
                        .args = {one_of_id("Name or ID of the deployment to delete (one of these is required)"),
                                 one_of_name("Name of the deployment to delete (one of these is required)")}},
                [](const Matches& matches) {
                    // Both fields stay optional here; the `--id`/`--name` rules decide which one
                    // is set.
                    return DeploymentCommands::Delete{matches.value("id"), matches.value("name")};
                }),
            leaf<DeploymentRecord>(
                Command{.name = "show",
                        .about = "Show details for a specific deployment",
                        .args = {Arg{.id = "name",
                                     .long_name = "name",
                                     .value_name = "NAME",
                                     .help = "Name of the deployment to show (optional, defaults "
                                             "to deployment name from config)"}}},
                [](const Matches& matches) { return DeploymentCommands::Show{matches.value("name")}; }),
        });
}

// The root command "orbo-cli" and everything below it.
Entry<Cli> grammar() {
    // `group<Cli, Cli>`: at the root the holder and the record are both `Cli`, so the maker
    // returns `Cli{Commands{...}}` directly. `init-dev` is marked hidden, and the version string
    // backs `--version`.
    return group<Cli, Cli>(
        Command{.name = "orbo-cli",
                .about = "CLI for the Corvane cloud platform",
                .version = "0.1.0",
                .subcommand_required = true,
                .help_when_empty = true},
        {
            run_command(),
            auth_command(),
            leaf<RootRecord, Commands::Init>(
                Command{.name = "init", .about = "Configure `orbo` to work with your Corvane cloud account"}),
            leaf<RootRecord, Commands::InitDev>(
                Command{.name = "init-dev",
                        .about = "Configure `orbo` to work with your Corvane cloud development environment",
                        .hidden = true}),
            examples_command(),
            spaces_command(),
            deployments_command(),
        });
}

// The parser admits only the commands of the grammar and requires a
// subcommand of every group, so no match lacks its record; were one to, it
// is a programming fault, reported rather than guessed at.
args::Exit unrecognized(const Matches& matches) {
    // Names the chosen command and, when present, its chosen subcommand. For example, a `spaces`
    // match with no deeper subcommand gives "unrecognized subcommand 'spaces'".
    const std::string& name = matches.subcommand;
    const std::string leaf = matches.subcommand_matches ? matches.subcommand_matches->subcommand : std::string();
    // Standard error and status 2, the same stream and status that `parse_cli` promises for usage
    // errors.
    return args::Exit{"error: unrecognized subcommand '" + name + (leaf.empty() ? "" : " " + leaf) + "'\n",
                      args::Stream::Stderr, 2};
}

}  // namespace

// Builds the whole grammar, makers included, and keeps only the `Command` tree.
args::Command build_cli() { return grammar().command; }

std::expected<Cli, args::Exit> parse_cli(std::span<const std::string> argv, args::Colours colours) {
    // Built anew on every call: the grammar holds no state, so the tree and its makers always
    // match each other.
    const Entry<Cli> root = grammar();
    auto matches = args::parse(root.command, argv, colours);
    // Help, version and usage errors already come back from `args::parse` as an `Exit`, and are
    // passed on unchanged.
    if (!matches) return std::unexpected(std::move(matches.error()));
    // The root maker walks the matches downward. The root picks the command, and each group picks
    // its subcommand's maker.
    auto cli = root.record(*matches);
    // Only reached when some group's matches lack a subcommand or name one that has no maker.
    if (!cli) return std::unexpected(unrecognized(*matches));
    return std::move(*cli);
}

}  // namespace orbo::cli
