#pragma once
// A small declarative command-line parser with its own help and usage-error
// texts: nested subcommands (required or not, hidden or listed), long options
// that take one value, positional arguments (the last may collect every
// remaining token), allowed values, defaults, and options that exclude each
// other or are required unless another is present. Every command gets "-h" and
// "--help", a command with a version gets "-V" and "--version", and a command
// with subcommands gets a `help` subcommand.
//
// Parsing never prints and never exits: help, version and usage errors come
// back as an `Exit` that the caller writes and ends the process with.

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orbo::cli::args {

struct Arg {
    enum class Kind {
        Value,    // a positional or an option with one value
        Help,     // prints help and ends
        Version,  // prints the version and ends
    };

    std::string id;             // the key the value is stored under
    std::string long_name;      // options: the name after "--"; empty for positionals
    char short_name = '\0';     // only the built-in help and version flags have one
    std::string value_name;
    std::string help;
    std::string long_help;      // shown by "--help" instead of `help` when set
    Kind kind = Kind::Value;
    bool required = false;
    bool multiple = false;      // a positional that takes one or more values
    bool trailing = false;      // from its first value on, every token is its value
    bool allow_hyphen_values = false;
    std::vector<std::string> possible_values;  // compared byte for byte; empty: any text
    std::optional<std::string> default_value;
    std::vector<std::string> conflicts_with;           // ids
    std::vector<std::string> required_unless_present;  // ids

    [[nodiscard]] bool is_positional() const { return long_name.empty() && short_name == '\0'; }
    [[nodiscard]] bool takes_value() const { return kind == Kind::Value; }
};

struct Command {
    std::string name;
    std::string about;       // short help; empty: none
    std::string long_about;  // shown by "--help" instead of `about` when set
    std::string version;     // empty: no version flag
    bool hidden = false;     // left out of every help listing, still parsed
    bool subcommand_required = false;
    bool help_when_empty = false;  // no argument at all: short help as a usage error
    std::vector<Arg> args;
    std::vector<Command> subcommands;
};

// What a successful parse found for one command.
struct Matches {
    struct Entry {
        std::string id;
        std::vector<std::string> values;
        bool from_default = false;
    };

    std::vector<Entry> entries;  // in the order the arguments were first met, defaults last
    std::string subcommand;      // the chosen subcommand's name; empty when none
    std::unique_ptr<Matches> subcommand_matches;

    [[nodiscard]] const Entry* find(std::string_view id) const;
    // The first value stored under `id`, given or defaulted.
    [[nodiscard]] std::optional<std::string> value(std::string_view id) const;
    // Every value stored under `id`; empty when none.
    [[nodiscard]] std::vector<std::string> values(std::string_view id) const;
};

enum class Stream { Stdout, Stderr };

// A parse that ends the process: the text to write as it stands, where, and
// the exit status (0 after help or version that was asked for, 2 otherwise).
struct Exit {
    std::string text;
    Stream stream = Stream::Stderr;
    int status = 2;

    friend bool operator==(const Exit&, const Exit&) = default;
};

// Whether help and error texts get colours and bold, per stream.
struct Colours {
    bool stdout_on = false;
    bool stderr_on = false;

    // The terminal styling rules for standard output and standard error.
    static Colours from_environment();
};

// Matches `argv` against `root`. `argv[0]` is the program path: its last
// component names the program in usage lines (the root's name when `argv` is
// empty or the path has no usable last component).
std::expected<Matches, Exit> parse(const Command& root, std::span<const std::string> argv, Colours colours);

}  // namespace orbo::cli::args
