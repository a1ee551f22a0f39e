#pragma once
// The `orbo` command line: its grammar and the typed record a parse yields.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "cli/args.hpp"

namespace orbo::cli {

enum class RemoteExecutor { Docker, Ec2, Ray };

struct AuthCommands {
    struct Login {
        bool operator==(const Login&) const = default;
    };
    struct Logout {
        bool operator==(const Logout&) const = default;
    };

    std::variant<Login, Logout> value;
    bool operator==(const AuthCommands&) const = default;
};

struct SpaceCommands {
    struct Create {
        std::string name;
        bool operator==(const Create&) const = default;
    };
    struct List {
        bool operator==(const List&) const = default;
    };
    // Exactly one of `id` and `name` is present.
    struct Show {
        std::optional<std::string> id;
        std::optional<std::string> name;
        bool operator==(const Show&) const = default;
    };

    std::variant<Create, List, Show> value;
    bool operator==(const SpaceCommands&) const = default;
};

struct DeploymentCommands {
    struct Create {
        std::string name;
        std::string type;  // "kubernetes" (the default) or "shared"
        bool operator==(const Create&) const = default;
    };
    struct List {
        bool operator==(const List&) const = default;
    };
    // Exactly one of `id` and `name` is present.
    struct Delete {
        std::optional<std::string> id;
        std::optional<std::string> name;
        bool operator==(const Delete&) const = default;
    };
    struct Show {
        std::optional<std::string> name;
        bool operator==(const Show&) const = default;
    };

    std::variant<Create, List, Delete, Show> value;
    bool operator==(const DeploymentCommands&) const = default;
};

struct Commands {
    struct Run {
        std::string entrypoint_file;
        std::optional<std::string> deployment;
        std::optional<RemoteExecutor> remote_executor;
        std::vector<std::string> entrypoint_args;  // every token after the entry file's first job argument
        bool operator==(const Run&) const = default;
    };
    struct Auth {
        AuthCommands command;
        bool operator==(const Auth&) const = default;
    };
    struct Init {
        bool operator==(const Init&) const = default;
    };
    struct InitDev {
        bool operator==(const InitDev&) const = default;
    };
    struct Examples {
        std::string folder;
        bool operator==(const Examples&) const = default;
    };
    struct Spaces {
        SpaceCommands command;
        bool operator==(const Spaces&) const = default;
    };
    struct Deployments {
        DeploymentCommands command;
        bool operator==(const Deployments&) const = default;
    };

    std::variant<Run, Auth, Init, InitDev, Examples, Spaces, Deployments> value;
    bool operator==(const Commands&) const = default;
};

struct Cli {
    Commands command;
    bool operator==(const Cli&) const = default;
};

// The grammar of the root command "orbo-cli" and everything below it. It
// holds no state; build it whenever it is needed.
args::Command build_cli();

// Parses the process arguments (`argv[0]` is the program path) into `Cli`.
// Help or version that was asked for comes back as an `Exit` for standard
// output with status 0; a usage error, or a missing command or subcommand
// (shown as that command's help), as an `Exit` for standard error with
// status 2. The caller writes the text and ends the process.
std::expected<Cli, args::Exit> parse_cli(std::span<const std::string> argv,
                                         args::Colours colours = args::Colours::from_environment());

}  // namespace orbo::cli
