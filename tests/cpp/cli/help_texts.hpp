/*
 * Holds the expected help pages as raw string constants, one per command and subcommand, to be
 * compared with the parser's output byte for byte. Commands with a longer description come in two
 * forms. The short page ends its help option with a hint to see more with --help. The long page
 * puts each description on its own indented line. Every page ends with a newline, and the txt
 * delimiter lets the pages contain quotes and parentheses without escapes.
 */
#pragma once
// The help page of every command of `orbo`, as the program named "orbo"
// prints it with colours off.

#include <string_view>

namespace orbo::cli::testing {

// Commands appear in the order run, auth, init, examples, spaces, deployments, help. examples has
// no description, so its row is the bare name. init-dev has a page below but no row here.
constexpr std::string_view k_root_help = R"txt(CLI for the Corvane cloud platform

Usage: orbo <COMMAND>

Commands:
  run          Run an Corvane job on the cloud platform
  auth         Authentication commands
  init         Configure `orbo` to work with your Corvane cloud account
  examples
  spaces       Manage spaces on the Corvane cloud platform
  deployments  Manage deployments on the Corvane cloud platform
  help         Print this message or the help of the given subcommand(s)

Options:
  -h, --help     Print help
  -V, --version  Print version
)txt";

// Short form of run: each argument and option fits on one line, and --remote-executor lists its
// allowed values in brackets after its description.
constexpr std::string_view k_run_help = R"txt(Run an Corvane job on the cloud platform

Usage: orbo run [OPTIONS] <ENTRYPOINT_FILE> [ENTRYPOINT_ARGS]...

Arguments:
  <ENTRYPOINT_FILE>     Path to the Python file to execute as the Corvane job
  [ENTRYPOINT_ARGS]...  Arguments passed to the job function in --param value format These arguments must match the parameters defined in your Python file Example: --name "John Doe" --count 5

Options:
      --deployment <DEPLOYMENT>            Deployment name to run the job in (optional, defaults to deployment name when setup with `orbo init`)
      --remote-executor <REMOTE_EXECUTOR>  Specify the execution environment (optional, defaults to EC2) [possible values: docker, ec2, ray]
  -h, --help                               Print help (see more with '--help')
)txt";

// Long form of run: the multi-paragraph about text is followed by two blank lines before Usage.
// Each entry's description sits on the next line, entries are separated by blank lines, and the
// possible values stand apart as their own paragraph.
constexpr std::string_view k_run_long_help = R"txt(Run an corvane job remotely on the configured Corvane cloud platform

This command behaves pretty much like a simple call to `python ...`, as if `orbo run` was simply
an alias to a call to the `python` binary. This job file can be a normal Python script (executed with
the Pythonic `if __name__ == "__main__": ...` pattern) using a Python CLI library of
your choice (e.g. `argparse` which is available on the std library).

`orbo` will execute your Python workload as an Corvane job remotely on the Corvane cloud platform. In addition to the
usual functionality of running just `python` on your local machine, it also manages:

1. Virtual Environment: `orbo` will run your code in the same Virtual Environment as what it would be if run remotely with `orbo run ...`
2. Persisted Logs/Metrics: `orbo` will persist your run's logs and metrics on the Corvane Platform
3. Managed Infrastructure: `orbo` will automatically find the appropriate machine type and handle job autoscaling

Example:

    // Equivalent to `python job.py --name "John" --count 5`
    $ orbo run --deployment my-deployment job.py --name "John" --count 5


Usage: orbo run [OPTIONS] <ENTRYPOINT_FILE> [ENTRYPOINT_ARGS]...

Arguments:
  <ENTRYPOINT_FILE>
          Path to the Python file to execute as the Corvane job

  [ENTRYPOINT_ARGS]...
          Arguments passed to the job function in --param value format These arguments must match the parameters defined in your Python file Example: --name "John Doe" --count 5

Options:
      --deployment <DEPLOYMENT>
          Deployment name to run the job in (optional, defaults to deployment name when setup with `orbo init`)

      --remote-executor <REMOTE_EXECUTOR>
          Specify the execution environment (optional, defaults to EC2)

          [possible values: docker, ec2, ray]

  -h, --help
          Print help (see a summary with '-h')
)txt";

// auth has only the short form, so its help option carries no hint toward a longer page.
constexpr std::string_view k_auth_help = R"txt(Authentication commands

Usage: orbo auth <COMMAND>

Commands:
  login   Login to your account
  logout  Logout from your account
  help    Print this message or the help of the given subcommand(s)

Options:
  -h, --help  Print help
)txt";

// login and logout take no arguments, so the only option listed is help.
constexpr std::string_view k_auth_login_help = R"txt(Login to your account

Usage: orbo auth login

Options:
  -h, --help  Print help
)txt";

constexpr std::string_view k_auth_logout_help = R"txt(Logout from your account

Usage: orbo auth logout

Options:
  -h, --help  Print help
)txt";

constexpr std::string_view k_init_help = R"txt(Configure `orbo` to work with your Corvane cloud account

Usage: orbo init

Options:
  -h, --help  Print help
)txt";

// Shaped exactly like the init page, with its own about line and usage.
constexpr std::string_view k_init_dev_help = R"txt(Configure `orbo` to work with your Corvane cloud development environment

Usage: orbo init-dev

Options:
  -h, --help  Print help
)txt";

// examples has no about text, so the page opens directly with Usage. FOLDER is a required
// positional argument.
constexpr std::string_view k_examples_help = R"txt(Usage: orbo examples <FOLDER>

Arguments:
  <FOLDER>  Path to a folder where an example project should be dumped into

Options:
  -h, --help  Print help
)txt";

constexpr std::string_view k_spaces_help = R"txt(Manage spaces on the Corvane cloud platform

Usage: orbo spaces <COMMAND>

Commands:
  create  Create a new space
  list    List all spaces
  show    Show details for a specific space
  help    Print this message or the help of the given subcommand(s)

Options:
  -h, --help  Print help (see more with '--help')
)txt";

// Unlike the deployments page, the spaces about text keeps its lines together with no blank line
// after the first one or before Example.
constexpr std::string_view k_spaces_long_help = R"txt(Manage spaces on the Corvane cloud platform.
This command provides operations for managing your spaces in the Corvane cloud.
Spaces allow you to organize your projects and resources in the Corvane cloud.
Example:
    $ orbo spaces create --name my-space
    $ orbo spaces list
    $ orbo spaces show --name my-space


Usage: orbo spaces <COMMAND>

Commands:
  create  Create a new space
  list    List all spaces
  show    Show details for a specific space
  help    Print this message or the help of the given subcommand(s)

Options:
  -h, --help
          Print help (see a summary with '-h')
)txt";

// --name is required, so it appears by name in the usage line instead of under [OPTIONS].
constexpr std::string_view k_spaces_create_help = R"txt(Create a new space

Usage: orbo spaces create --name <NAME>

Options:
      --name <NAME>  Name of the space to create
  -h, --help         Print help
)txt";

constexpr std::string_view k_spaces_list_help = R"txt(List all spaces

Usage: orbo spaces list

Options:
  -h, --help  Print help
)txt";

// Both options are optional as far as the parser shows, hence [OPTIONS]. The requirement to give
// one of them appears only in the description text.
constexpr std::string_view k_spaces_show_help = R"txt(Show details for a specific space

Usage: orbo spaces show [OPTIONS]

Options:
      --id <ID>      ID of the space to show (one of these is required)
      --name <NAME>  Name of the space to show (one of these is required)
  -h, --help         Print help
)txt";

constexpr std::string_view k_deployments_help = R"txt(Manage deployments on the Corvane cloud platform

Usage: orbo deployments <COMMAND>

Commands:
  create  Create a new deployment
  list    List all deployments
  delete  Delete a deployment
  show    Show details for a specific deployment
  help    Print this message or the help of the given subcommand(s)

Options:
  -h, --help  Print help (see more with '--help')
)txt";

constexpr std::string_view k_deployments_long_help = R"txt(Manage deployments on the Corvane cloud platform.

This command provides operations for managing your deployments in the Corvane cloud.
Deployments allow you to manage your applications and services in the Corvane cloud.

Example:
    $ orbo deployments create --name my-app --type kubernetes
    $ orbo deployments list
    $ orbo deployments delete --id deploy-12345678
    $ orbo deployments delete --name my-app
    $ orbo deployments show --name my-app


Usage: orbo deployments <COMMAND>

Commands:
  create  Create a new deployment
  list    List all deployments
  delete  Delete a deployment
  show    Show details for a specific deployment
  help    Print this message or the help of the given subcommand(s)

Options:
  -h, --help
          Print help (see a summary with '-h')
)txt";

// --type is optional, has a default and a fixed set of values, and its value name is lowercase,
// unlike the others.
constexpr std::string_view k_deployments_create_help = R"txt(Create a new deployment

Usage: orbo deployments create [OPTIONS] --name <NAME>

Options:
      --name <NAME>  Deployment name
      --type <type>  Deployment type [default: kubernetes] [possible values: kubernetes, shared]
  -h, --help         Print help
)txt";

constexpr std::string_view k_deployments_list_help = R"txt(List all deployments

Usage: orbo deployments list

Options:
  -h, --help  Print help
)txt";

// Shaped like spaces show: --id and --name both sit under [OPTIONS], and the need for one of them
// is only stated in the text.
constexpr std::string_view k_deployments_delete_help = R"txt(Delete a deployment

Usage: orbo deployments delete [OPTIONS]

Options:
      --id <ID>      Name or ID of the deployment to delete (one of these is required)
      --name <NAME>  Name of the deployment to delete (one of these is required)
  -h, --help         Print help
)txt";

// show takes only an optional --name, so the usage line still reads [OPTIONS].
constexpr std::string_view k_deployments_show_help = R"txt(Show details for a specific deployment

Usage: orbo deployments show [OPTIONS]

Options:
      --name <NAME>  Name of the deployment to show (optional, defaults to deployment name from config)
  -h, --help         Print help
)txt";

// The help command takes any number of command names and, unlike every other page, has no Options
// section.
constexpr std::string_view k_help_help = R"txt(Print this message or the help of the given subcommand(s)

Usage: orbo help [COMMAND]...

Arguments:
  [COMMAND]...  Print help for the subcommand(s)
)txt";

}  // namespace orbo::cli::testing
