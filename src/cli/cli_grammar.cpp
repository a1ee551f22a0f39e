#include "cli/cli_grammar.hpp"

#include <utility>

namespace orbo::cli {
namespace {

using args::Arg;
using args::Command;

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

// One of `--id` and `--name`, never both.
Arg one_of_id(std::string help) {
    return Arg{.id = "id",
               .long_name = "id",
               .value_name = "ID",
               .help = std::move(help),
               .conflicts_with = {"name"},
               .required_unless_present = {"name"}};
}

Arg one_of_name(std::string help) {
    return Arg{.id = "name",
               .long_name = "name",
               .value_name = "NAME",
               .help = std::move(help),
               .conflicts_with = {"id"},
               .required_unless_present = {"id"}};
}

Command run_command() {
    return Command{
        .name = "run",
        .about = "Run an Corvane job on the cloud platform",
        .long_about = k_run_long_about,
        .args = {
            Arg{.id = "entrypoint_file",
                .value_name = "ENTRYPOINT_FILE",
                .help = "Path to the Python file to execute as the Corvane job",
                .required = true},
            Arg{.id = "deployment",
                .long_name = "deployment",
                .value_name = "DEPLOYMENT",
                .help = "Deployment name to run the job in (optional, defaults to deployment name when setup "
                        "with `orbo init`)"},
            Arg{.id = "remote_executor",
                .long_name = "remote-executor",
                .value_name = "REMOTE_EXECUTOR",
                .help = "Specify the execution environment (optional, defaults to EC2)",
                .possible_values = {"docker", "ec2", "ray"}},
            Arg{.id = "entrypoint_args",
                .value_name = "ENTRYPOINT_ARGS",
                .help = "Arguments passed to the job function in --param value format These arguments must "
                        "match the parameters defined in your Python file Example: --name \"John Doe\" "
                        "--count 5",
                .multiple = true,
                .trailing = true,
                .allow_hyphen_values = true},
        }};
}

Command auth_command() {
    return Command{.name = "auth",
                   .about = "Authentication commands",
                   .subcommand_required = true,
                   .help_when_empty = true,
                   .subcommands = {
                       Command{.name = "login", .about = "Login to your account"},
                       Command{.name = "logout", .about = "Logout from your account"},
                   }};
}

Command spaces_command() {
    return Command{
        .name = "spaces",
        .about = "Manage spaces on the Corvane cloud platform",
        .long_about = k_spaces_long_about,
        .subcommand_required = true,
        .help_when_empty = true,
        .subcommands = {
            Command{.name = "create",
                    .about = "Create a new space",
                    .args = {Arg{.id = "name",
                                 .long_name = "name",
                                 .value_name = "NAME",
                                 .help = "Name of the space to create",
                                 .required = true}}},
            Command{.name = "list", .about = "List all spaces"},
            Command{.name = "show",
                    .about = "Show details for a specific space",
                    .args = {one_of_id("ID of the space to show (one of these is required)"),
                             one_of_name("Name of the space to show (one of these is required)")}},
        }};
}

Command deployments_command() {
    return Command{
        .name = "deployments",
        .about = "Manage deployments on the Corvane cloud platform",
        .long_about = k_deployments_long_about,
        .subcommand_required = true,
        .help_when_empty = true,
        .subcommands = {
            Command{.name = "create",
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
            Command{.name = "list", .about = "List all deployments"},
            Command{.name = "delete",
                    .about = "Delete a deployment",
                    .args = {one_of_id("Name or ID of the deployment to delete (one of these is required)"),
                             one_of_name("Name of the deployment to delete (one of these is required)")}},
            Command{.name = "show",
                    .about = "Show details for a specific deployment",
                    .args = {Arg{.id = "name",
                                 .long_name = "name",
                                 .value_name = "NAME",
                                 .help = "Name of the deployment to show (optional, defaults to deployment "
                                         "name from config)"}}},
        }};
}

RemoteExecutor remote_executor(const std::string& name) {
    if (name == "docker") return RemoteExecutor::Docker;
    if (name == "ec2") return RemoteExecutor::Ec2;
    return RemoteExecutor::Ray;  // the parser admits nothing else
}

std::expected<Commands, args::Exit> to_commands(const args::Matches& matches) {
    const std::string& name = matches.subcommand;
    static const args::Matches k_none;
    const args::Matches& sub = matches.subcommand_matches ? *matches.subcommand_matches : k_none;
    const std::string& leaf = sub.subcommand;
    if (name == "run") {
        const auto executor = sub.value("remote_executor");
        return Commands{Commands::Run{
            .entrypoint_file = sub.value("entrypoint_file").value_or(""),
            .deployment = sub.value("deployment"),
            .remote_executor = executor ? std::optional(remote_executor(*executor)) : std::nullopt,
            .entrypoint_args = sub.values("entrypoint_args"),
        }};
    }
    if (name == "auth") {
        if (leaf == "login") return Commands{Commands::Auth{AuthCommands{AuthCommands::Login{}}}};
        if (leaf == "logout") return Commands{Commands::Auth{AuthCommands{AuthCommands::Logout{}}}};
    }
    if (name == "init") return Commands{Commands::Init{}};
    if (name == "init-dev") return Commands{Commands::InitDev{}};
    if (name == "examples") return Commands{Commands::Examples{sub.value("folder").value_or("")}};
    if (name == "spaces" && sub.subcommand_matches) {
        const args::Matches& leaf_matches = *sub.subcommand_matches;
        if (leaf == "create") {
            return Commands{Commands::Spaces{SpaceCommands{SpaceCommands::Create{leaf_matches.value("name").value_or("")}}}};
        }
        if (leaf == "list") return Commands{Commands::Spaces{SpaceCommands{SpaceCommands::List{}}}};
        if (leaf == "show") {
            return Commands{Commands::Spaces{
                SpaceCommands{SpaceCommands::Show{leaf_matches.value("id"), leaf_matches.value("name")}}}};
        }
    }
    if (name == "deployments" && sub.subcommand_matches) {
        const args::Matches& leaf_matches = *sub.subcommand_matches;
        if (leaf == "create") {
            return Commands{Commands::Deployments{DeploymentCommands{DeploymentCommands::Create{
                leaf_matches.value("name").value_or(""), leaf_matches.value("type").value_or("kubernetes")}}}};
        }
        if (leaf == "list") return Commands{Commands::Deployments{DeploymentCommands{DeploymentCommands::List{}}}};
        if (leaf == "delete") {
            return Commands{Commands::Deployments{DeploymentCommands{
                DeploymentCommands::Delete{leaf_matches.value("id"), leaf_matches.value("name")}}}};
        }
        if (leaf == "show") {
            return Commands{
                Commands::Deployments{DeploymentCommands{DeploymentCommands::Show{leaf_matches.value("name")}}}};
        }
    }
    // The grammar and this mapping are declared together; a name that one
    // knows and the other does not is a programming fault, reported rather
    // than guessed at.
    return std::unexpected(args::Exit{"error: unrecognized subcommand '" + name + (leaf.empty() ? "" : " " + leaf) +
                                          "'\n",
                                      args::Stream::Stderr, 2});
}

}  // namespace

args::Command build_cli() {
    return Command{
        .name = "orbo-cli",
        .about = "CLI for the Corvane cloud platform",
        .version = "0.1.0",
        .subcommand_required = true,
        .help_when_empty = true,
        .subcommands = {
            run_command(),
            auth_command(),
            Command{.name = "init", .about = "Configure `orbo` to work with your Corvane cloud account"},
            Command{.name = "init-dev",
                    .about = "Configure `orbo` to work with your Corvane cloud development environment",
                    .hidden = true},
            Command{.name = "examples",
                    .args = {Arg{.id = "folder",
                                 .value_name = "FOLDER",
                                 .help = "Path to a folder where an example project should be dumped into",
                                 .required = true}}},
            spaces_command(),
            deployments_command(),
        }};
}

std::expected<Cli, args::Exit> parse_cli(std::span<const std::string> argv, args::Colours colours) {
    auto matches = args::parse(build_cli(), argv, colours);
    if (!matches) return std::unexpected(std::move(matches.error()));
    auto command = to_commands(*matches);
    if (!command) return std::unexpected(std::move(command.error()));
    return Cli{std::move(*command)};
}

}  // namespace orbo::cli
