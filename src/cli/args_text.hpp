#pragma once
// The texts of the argument parser: help pages, usage lines and usage errors.
// Internal to args.cpp; kept apart so that the parser reads as a parser.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.hpp"
#include "util/style.hpp"

namespace orbo::cli::args {

// The looks of the parts of a help or error text; plain when colours are off.
class Painter {
public:
    explicit Painter(bool on) : m_style(on) {}

    [[nodiscard]] std::string header(std::string_view text) const { return m_style.bold_underline(text); }
    [[nodiscard]] std::string literal(std::string_view text) const { return m_style.bold(text); }
    [[nodiscard]] std::string error(std::string_view text) const { return m_style.bold_red(text); }
    [[nodiscard]] std::string valid(std::string_view text) const { return m_style.green(text); }
    [[nodiscard]] std::string invalid(std::string_view text) const { return m_style.yellow(text); }

private:
    util::style::Style m_style;
};

// How an argument is named in messages: "--name <NAME>", "--help",
// "<FOLDER>", "[ENTRYPOINT_ARGS]...". A positional shows as required
// ("<X>") or optional ("[X]") as `required` says.
std::string arg_display(const Arg& arg, bool required);
std::string arg_display(const Arg& arg);

// Whether "--help" shows more than "-h" does.
bool long_help_exists(const Command& command);

// The help page of `command`, reached as `bin` ("orbo spaces create"):
// about text, usage line, then the subcommands, positionals and options.
// Ends with one line feed.
std::string help_text(const Command& command, std::string_view bin, bool long_help, const Painter& paint);

// "Usage: " and the command line that `command` expects. With nothing `used`
// it is the general form ("[OPTIONS]", required arguments, every positional,
// "<COMMAND>"); otherwise it names the required arguments and the ids in
// `used`.
std::string usage_line(const Command& command, std::string_view bin, std::span<const std::string> used,
                       const Painter& paint);

// A usage error: "error: " and the message, the tips ("tip: " and each), the
// usage line when there is one, and the pointer to "--help".
struct ErrorText {
    std::string message;
    std::vector<std::string> tips;
    std::string usage;
};
std::string error_text(const ErrorText& error, const Painter& paint);

// The candidates that resemble `given` (Jaro similarity above 0.7), the most
// similar last.
std::vector<std::string> similar(std::string_view given, std::span<const std::string> candidates);

// Jaro similarity of two texts, compared character by character: 1 for equal
// texts, 0 when nothing matches.
double jaro(std::string_view a, std::string_view b);

}  // namespace orbo::cli::args
