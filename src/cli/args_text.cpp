/*
 * Builds the help, usage and error texts for parsed commands, and ranks candidate names by
 * similarity for suggestions. help_text joins the about text, a general usage line from
 * usage_line, and sections for subcommands, positionals and options, each laid out by args_block
 * in columns sized from arg_display. All styling goes through the Painter passed in, so one layout
 * serves both styled and plain output. jaro scores two strings code point by code point, and
 * similar keeps the candidates scoring above 0.7.
 */
#include "cli/args_text.hpp"

#include <algorithm>
#include <utility>

#include "util/display_width.hpp"
#include "util/text.hpp"

namespace orbo::cli::args {
namespace {

// Help lines start two columns in; a help text put under its argument
// (long help) starts ten columns in.
constexpr std::size_t k_tab = 2;
constexpr std::string_view k_next_line_indent = "          ";

std::string spaces(std::size_t count) { return std::string(count, ' '); }

// Alignment is counted in display columns from util::text::display_width, not in bytes, so
// multi-byte names line up.
std::size_t width(std::string_view text) { return util::text::display_width(text); }

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i != 0) out += separator;
        out += parts[i];
    }
    return out;
}

std::string flag_name(const Arg& arg) {
    // The long name wins when both exist, so an option with both shows as "--help"; "-x" appears
    // only when there is no long name.
    return arg.long_name.empty() ? std::string{'-', arg.short_name} : "--" + arg.long_name;
}

// An option as usage lines show it: the flag bold, the value name plain.
std::string styled_option(const Arg& arg, const Painter& paint) {
    std::string out = paint.literal(flag_name(arg));
    if (arg.takes_value()) out += " <" + arg.value_name + ">";
    return out;
}

const Arg* find_arg(const Command& command, std::string_view id) {
    for (const Arg& arg : command.args) {
        if (arg.id == id) return &arg;
    }
    return nullptr;
}

// Help and version flags take no value and never trigger "[OPTIONS]"; required options are not
// counted because usage_line lists each of them by name.
bool needs_options_tag(const Command& command) {
    return std::ranges::any_of(
        command.args, [](const Arg& arg) { return !arg.is_positional() && arg.takes_value() && !arg.required; });
}

// The default and the allowed values, as they follow an argument's help.
std::string spec_values(const Arg& arg, bool long_help) {
    std::vector<std::string> parts;
    if (arg.default_value) {
        // A default with a space or tab is quoted: "a b" shows as [default: "a b"], while "x"
        // shows as [default: x].
        const bool has_space = std::ranges::any_of(*arg.default_value, [](char c) { return c == ' ' || c == '\t'; });
        parts.push_back("[default: " + (has_space ? "\"" + *arg.default_value + "\"" : *arg.default_value) + "]");
    }
    if (!arg.possible_values.empty()) {
        parts.push_back("[possible values: " + join(arg.possible_values, ", ") + "]");
    }
    // In long help each bracketed part gets its own line; in short help they share one line.
    return join(parts, long_help ? "\n" : " ");
}

// Every line of `text` indented by `indent`; empty lines stay empty.
std::string indent_lines(std::string_view text, std::string_view indent) {
    // A trailing newline leaves a final '\n' with nothing after it, and "a\n\nb" with indent "  "
    // becomes "  a\n\n  b".
    std::string out;
    while (true) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        if (!line.empty()) {
            out += indent;
            out += line;
        }
        if (end == std::string_view::npos) break;
        out += '\n';
        text.remove_prefix(end + 1);
    }
    return out;
}

std::string commands_block(const Command& command, const Painter& paint) {
    std::vector<const Command*> shown;
    for (const Command& sub : command.subcommands) {
        if (!sub.hidden) shown.push_back(&sub);
    }
    // Starting at 2 keeps a minimum name column even when every name is a single character.
    std::size_t longest = 2;
    for (const Command* sub : shown) longest = std::max(longest, width(sub->name));

    std::vector<std::string> lines;
    for (const Command* sub : shown) {
        // Falls back to long_about when the short about is empty.
        const std::string& about = sub->about.empty() ? sub->long_about : sub->about;
        std::string line = spaces(k_tab) + paint.literal(sub->name);
        // Pads to the longest name plus two columns: with a longest name of 5, "run" gets 4 spaces
        // before its text. A subcommand with no about gets no trailing spaces.
        if (!about.empty()) line += spaces(longest - width(sub->name) + k_tab) + about;
        lines.push_back(std::move(line));
    }
    return join(lines, "\n");
}

std::string args_block(const std::vector<const Arg*>& shown, bool long_help, const Painter& paint) {
    // Flags without a long name or a value are left out of the alignment, so
    // that a lone "-x" does not push every help text to the right.
    std::size_t longest = 2;
    for (const Arg* arg : shown) {
        if (arg->takes_value() || !arg->long_name.empty() || arg->short_name == '\0') {
            // arg_display gives the long form plus its value and leaves out the "-x, " prefix;
            // that prefix's four columns are added through `room` and `column` below.
            longest = std::max(longest, width(arg_display(*arg)));
        }
    }

    std::string out;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const Arg& arg = *shown[i];
        if (i != 0) out += long_help ? "\n\n" : "\n";

        out += spaces(k_tab);
        if (arg.is_positional()) {
            out += arg_display(arg);
        } else {
            if (arg.short_name != '\0') {
                out += paint.literal(std::string{'-', arg.short_name});
            } else {
                out += "    ";  // where "-x, " would stand
            }
            if (!arg.long_name.empty()) {
                if (arg.short_name != '\0') out += ", ";
                out += paint.literal("--" + arg.long_name);
            }
            if (arg.takes_value()) out += " <" + arg.value_name + ">";
        }

        // An argument's long_help replaces its help only in the long layout.
        std::string text = long_help && !arg.long_help.empty() ? arg.long_help : arg.help;
        const std::string spec = spec_values(arg, long_help);
        if (!spec.empty()) {
            if (!text.empty()) text += long_help ? "\n\n" : " ";
            text += spec;
        }
        // An argument with neither help nor a default or allowed values ends right after its name,
        // with no padding.
        if (text.empty()) continue;

        if (long_help) {
            out += '\n';
            // In the long layout the text starts on the next line, ten columns in, and any blank
            // lines inside it are kept.
            out += indent_lines(text, k_next_line_indent);
            continue;
        }
        const std::size_t own = width(arg_display(arg));
        // Short-only flags print just "-x" without the four-column filler, so they need four more
        // columns of padding to reach the same help column as the rest.
        const std::size_t room = arg.is_positional() || !arg.long_name.empty() ? k_tab : k_tab + 4;
        // Example: with longest 10 ("--name <N>"), that option prints 2 + 4 + 10 columns, pads 2,
        // and its help starts at column 18 = 2 + 4 + 10 + 2.
        const std::size_t column = k_tab + (arg.is_positional() ? 0 : 4) + longest + k_tab;
        out += spaces(longest + room - own);
        const auto first_end = text.find('\n');
        out += text.substr(0, first_end);
        // Later lines of a multi-line help are indented to the same column as the first line.
        if (first_end != std::string::npos) {
            out += '\n';
            out += indent_lines(std::string_view(text).substr(first_end + 1), spaces(column));
        }
    }
    return out;
}

std::vector<char32_t> code_points(std::string_view text) {
    std::vector<char32_t> out;
    while (!text.empty()) {
        const auto decoded = util::text::decode_one(text);
        if (decoded.length == 0) {
            // Keep a stray byte comparable with itself only.
            out.push_back(0x110000 + static_cast<unsigned char>(text.front()));
            text.remove_prefix(1);
            continue;
        }
        out.push_back(decoded.code_point);
        text.remove_prefix(decoded.length);
    }
    return out;
}

}  // namespace

// Positionals show <NAME> when required and [NAME] otherwise, plus "..." when multiple: an
// optional multiple FILE shows as "[FILE]...".
std::string arg_display(const Arg& arg, bool required) {
    if (!arg.is_positional()) {
        std::string out = flag_name(arg);
        if (arg.takes_value()) out += " <" + arg.value_name + ">";
        return out;
    }
    std::string out = required ? "<" + arg.value_name + ">" : "[" + arg.value_name + "]";
    if (arg.multiple) out += "...";
    return out;
}

// Uses the argument's own required flag; usage_line calls the two-argument form to force angle
// brackets for positionals that were given.
std::string arg_display(const Arg& arg) { return arg_display(arg, arg.required); }

// Only value arguments' long_help counts, so a long_help set on a help or version flag alone does
// not switch to the long layout.
bool long_help_exists(const Command& command) {
    if (!command.long_about.empty()) return true;
    return std::ranges::any_of(command.args,
                               [](const Arg& arg) { return arg.takes_value() && !arg.long_help.empty(); });
}

std::string help_text(const Command& command, std::string_view bin, bool long_help, const Painter& paint) {
    // Without any long text, "--help" yields the same layout as "-h".
    const bool use_long = long_help && long_help_exists(command);
    std::string out;
    const std::string& about = use_long && !command.long_about.empty() ? command.long_about : command.about;
    if (!about.empty()) {
        out += about;
        out += "\n\n";
    }
    out += usage_line(command, bin, {}, paint);

    std::vector<const Arg*> positionals;
    std::vector<const Arg*> options;
    for (const Arg& arg : command.args) {
        (arg.is_positional() ? positionals : options).push_back(&arg);
    }
    std::vector<std::string> sections;
    if (const std::string block = commands_block(command, paint); !block.empty()) {
        sections.push_back(paint.header("Commands:") + "\n" + block);
    }
    if (!positionals.empty()) {
        sections.push_back(paint.header("Arguments:") + "\n" + args_block(positionals, use_long, paint));
    }
    if (!options.empty()) {
        sections.push_back(paint.header("Options:") + "\n" + args_block(options, use_long, paint));
    }
    for (const std::string& section : sections) {
        out += "\n\n";
        out += section;
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    out += '\n';
    return out;
}

std::string usage_line(const Command& command, std::string_view bin, std::span<const std::string> used,
                       const Painter& paint) {
    // An empty `used` gives the general form with [OPTIONS] and [COMMAND]; otherwise it is an
    // error usage that lists required options and the options that were given.
    const bool general = used.empty();
    const auto is_used = [&](const std::string& id) { return std::ranges::find(used, id) != used.end(); };

    std::vector<std::string> parts{paint.literal(bin)};
    if (general && needs_options_tag(command)) parts.emplace_back("[OPTIONS]");

    std::vector<const Arg*> options;
    for (const Arg& arg : command.args) {
        if (!arg.is_positional() && arg.required) options.push_back(&arg);
    }
    for (const std::string& id : used) {
        const Arg* arg = find_arg(command, id);
        // Skips unknown ids and positionals, and options already listed as required, so none
        // appears twice.
        if (arg != nullptr && !arg->is_positional() && std::ranges::find(options, arg) == options.end()) {
            options.push_back(arg);
        }
    }
    for (const Arg* option : options) parts.push_back(styled_option(*option, paint));
    for (const Arg& arg : command.args) {
        if (arg.is_positional()) parts.push_back(arg_display(arg, arg.required || is_used(arg.id)));
    }

    const bool lists_commands = std::ranges::any_of(command.subcommands,
                                                    [](const Command& sub) { return !sub.hidden; });
    // A required subcommand shows <COMMAND> in error usage even when every subcommand is hidden;
    // the general form shows a command slot only when some subcommand is listed.
    if (command.subcommand_required && (lists_commands || !general)) {
        parts.emplace_back("<COMMAND>");
    } else if (general && lists_commands) {
        parts.emplace_back("[COMMAND]");
    }
    return paint.header("Usage:") + " " + join(parts, " ");
}

std::string error_text(const ErrorText& error, const Painter& paint) {
    std::string out = paint.error("error:") + " " + error.message;
    // The first tip follows a blank line and each later tip a single newline; the usage then
    // follows another blank line.
    for (std::size_t i = 0; i < error.tips.size(); ++i) {
        out += i == 0 ? "\n\n" : "\n";
        out += paint.valid("tip:") + " " + error.tips[i];
    }
    if (!error.usage.empty()) {
        out += "\n\n";
        out += error.usage;
    }
    out += "\n\nFor more information, try '" + paint.literal("--help") + "'.\n";
    return out;
}

double jaro(std::string_view a_text, std::string_view b_text) {
    const std::vector<char32_t> a = code_points(a_text);
    const std::vector<char32_t> b = code_points(b_text);
    // Two empty strings score 1 and one empty string scores 0, which also keeps the divisions
    // below away from zero.
    if (a.empty() && b.empty()) return 1.0;
    if (a.empty() || b.empty()) return 0.0;

    const std::size_t reach = std::max(a.size(), b.size()) / 2;
    // Matching window: lengths 5 and 4 give reach 2 and search 1, so a[i] may pair with b[i-1]
    // through b[i+1].
    const std::size_t search = reach == 0 ? 0 : reach - 1;
    std::vector<bool> a_matched(a.size()), b_matched(b.size());
    std::size_t matches = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const std::size_t low = i > search ? i - search : 0;
        const std::size_t high = std::min(b.size(), i + search + 1);
        for (std::size_t j = low; j < high; ++j) {
            // Each position of b pairs at most once, taking the first free equal one in the
            // window.
            if (!b_matched[j] && a[i] == b[j]) {
                a_matched[i] = b_matched[j] = true;
                ++matches;
                break;
            }
        }
    }
    if (matches == 0) return 0.0;

    std::size_t transpositions = 0;
    std::size_t j = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!a_matched[i]) continue;
        while (!b_matched[j]) ++j;
        if (a[i] != b[j]) ++transpositions;
        ++j;
    }
    // Each swapped pair is counted once from each side, so the count is halved, rounding down.
    transpositions /= 2;
    const auto m = static_cast<double>(matches);
    // Example: "MARTHA" and "MARHTA" give 6 matches and 1 transposition, so (6/6 + 6/6 + 5/6) / 3
    // ≈ 0.944.
    return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
            (m - static_cast<double>(transpositions)) / m) /
           3.0;
}

std::vector<std::string> similar(std::string_view given, std::span<const std::string> candidates) {
    std::vector<std::pair<double, std::string>> scored;
    for (const std::string& candidate : candidates) {
        const double score = jaro(given, candidate);
        // Only scores strictly above 0.7 are kept.
        if (score > 0.7) scored.emplace_back(score, candidate);
    }
    // Sorts by ascending score and keeps candidate order on ties, so the closest match comes last.
    std::ranges::stable_sort(scored, {}, &std::pair<double, std::string>::first);
    std::vector<std::string> out;
    for (auto& [score, candidate] : scored) out.push_back(std::move(candidate));
    return out;
}

}  // namespace orbo::cli::args
