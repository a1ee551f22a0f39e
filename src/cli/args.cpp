/*
 * Parses a command line against a declared Command tree and returns either the matched values or
 * an Exit with the text to print, the stream and the status. parse first gives a copy of the tree
 * its built-in help and version flags and help subcommands, and takes the program name from the
 * first argument. It then runs a Parser over the remaining tokens. Each Parser reads tokens left
 * to right through read_token's chain of readers; a subcommand name starts a nested Parser over
 * every later token, and its Matches become subcommand_matches. Once the tokens run out, a parser
 * checks, in this order, for an option left without a value, a missing subcommand, conflicts and
 * required arguments; defaults are added before the conflict check. Help, version and every usage
 * error end the parse as an Exit instead of Matches.
 */
#include "cli/args.hpp"

#include <algorithm>
#include <utility>

#include "cli/args_text.hpp"
#include "util/style.hpp"
#include "util/text.hpp"

namespace orbo::cli::args {

// Linear search. store and add_defaults each add an id only when it is not there yet, so the first
// match is the only one.
const Matches::Entry* Matches::find(std::string_view id) const {
    for (const Entry& entry : entries) {
        if (entry.id == id) return &entry;
    }
    return nullptr;
}

// Yields the first stored value only. For a multi-value arg given "a" then "b", this returns "a".
// An entry without values counts as absent.
std::optional<std::string> Matches::value(std::string_view id) const {
    const Entry* entry = find(id);
    if (entry == nullptr || entry->values.empty()) return std::nullopt;
    return entry->values.front();
}

// An absent id yields an empty vector, which looks the same as an entry with no values.
std::vector<std::string> Matches::values(std::string_view id) const {
    const Entry* entry = find(id);
    return entry == nullptr ? std::vector<std::string>{} : entry->values;
}

// Descriptors 1 and 2 are stdout and stderr, so each stream's colouring is decided on its own.
Colours Colours::from_environment() {
    return Colours{.stdout_on = util::style::colours_enabled(1), .stderr_on = util::style::colours_enabled(2)};
}

namespace {

constexpr std::string_view k_help_subcommand = "help";

// The command as users meet it: with its help flag, its version flag when it
// has a version, and a help subcommand when it has subcommands.
Command with_builtins(Command command) {
    // The wording depends on whether long help exists, because finish_flag shows the long text for
    // "--help" and the summary for "-h".
    Arg help{.id = "help", .long_name = "help", .short_name = 'h', .kind = Arg::Kind::Help};
    if (long_help_exists(command)) {
        help.help = "Print help (see more with '--help')";
        help.long_help = "Print help (see a summary with '-h')";
    } else {
        help.help = "Print help";
    }
    command.args.push_back(std::move(help));
    // An empty version string means the command gets no -V/--version flag.
    if (!command.version.empty()) {
        command.args.push_back(Arg{.id = "version",
                                   .long_name = "version",
                                   .short_name = 'V',
                                   .help = "Print version",
                                   .kind = Arg::Kind::Version});
    }
    // Subcommands receive their built-ins before the help subcommand is appended, so that appended
    // help subcommand gets no help flag of its own.
    for (Command& sub : command.subcommands) sub = with_builtins(std::move(sub));
    if (!command.subcommands.empty()) {
        // parse_subcommand answers this subcommand by its name before any parsing, so its
        // multi-value arg is never parsed; `help a b` is read as a path instead.
        command.subcommands.push_back(Command{
            .name = std::string(k_help_subcommand),
            .about = "Print this message or the help of the given subcommand(s)",
            .args = {Arg{.id = "subcommand",
                         .value_name = "COMMAND",
                         .help = "Print help for the subcommand(s)",
                         .multiple = true}},
        });
    }
    return command;
}

// Strips trailing slashes and keeps the last path component, so "/usr/bin/prog/" gives "prog". "/"
// leaves an empty component and, like "." or "..", falls back to the root's name.
std::string program_name(std::span<const std::string> argv, const Command& root) {
    if (argv.empty()) return root.name;
    std::string_view path = argv.front();
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") return root.name;
    return std::string(last);
}

// Hidden subcommands are found too; only the error listings skip them.
const Command* find_subcommand(const Command& command, std::string_view name) {
    for (const Command& sub : command.subcommands) {
        if (sub.name == name) return &sub;
    }
    return nullptr;
}

std::vector<std::string> subcommand_names(const Command& command) {
    std::vector<std::string> names;
    for (const Command& sub : command.subcommands) names.push_back(sub.name);
    return names;
}

// Reads the tokens that follow one command's name, left to right, as that
// command declares them; a subcommand's name hands the rest to a parser of
// its own.
class Parser {
public:
    // Positionals are kept in declaration order, and m_slot indexes this list. The Parser holds a
    // reference to the command, so it must not outlive it.
    Parser(const Command& command, std::string bin, Colours colours)
        : m_command(command),
          m_bin(std::move(bin)),
          m_colours(colours),
          m_out(colours.stdout_on),
          m_err(colours.stderr_on) {
        for (const Arg& arg : m_command.args) {
            if (arg.is_positional()) m_positionals.push_back(&arg);
        }
    }

    std::expected<Matches, Exit> parse(std::span<const std::string> tokens);

private:
    // How a reader dealt with one token.
    enum class Read {
        Taken,     // the token is used up
        Declined,  // not this reader's kind here; the token is a value
        Rest,      // a subcommand took this token and every one after it
    };
    using Reading = std::expected<Read, Exit>;

    // One reader per kind of token, tried in the order read_token gives.
    Reading read_token(const std::string& token, std::span<const std::string> rest);
    Reading read_subcommand(const Command& sub, std::span<const std::string> rest);
    Reading read_option_or_flag(std::string_view token);
    Reading read_separator();
    Reading read_long(std::string_view token);
    Reading read_short_flags(std::string_view token);
    Reading read_option_value(const std::string& token);
    Reading read_positional(const std::string& token);

    std::expected<Matches, Exit> parse_subcommand(const Command& sub, std::span<const std::string> rest);
    Exit help_subcommand(std::span<const std::string> path) const;
    Exit finish_flag(const Arg& flag, bool long_help) const;
    // What a command that ended without a subcommand owes its user, if anything.
    std::optional<Exit> check_without_subcommand() const;

    const Command* subcommand_named(std::string_view token) const;
    bool wants_hyphen_value() const;
    bool all_short_flags(std::string_view flags) const;
    const Arg* find_long(std::string_view name) const;
    const Arg* find_short(char32_t flag) const;
    const Arg* find_id(std::string_view id) const;
    bool takes_hyphen_values_next() const;
    bool present(std::string_view id) const { return m_matches.find(id) != nullptr; }
    std::vector<std::string> given_ids() const;

    // Stores one value; an error for a repeated option or a value outside the
    // allowed ones.
    std::optional<Exit> store(const Arg& arg, std::string value);
    void add_defaults();
    std::optional<Exit> check_conflicts() const;
    std::optional<Exit> check_required() const;

    Exit usage_error(ErrorText error) const;
    std::string help_usage() const { return usage_line(m_command, m_bin, {}, m_err); }
    std::string trailing_tip(std::string_view token) const;
    std::string possible_values_line(const Arg& arg) const;
    Exit empty_value(const Arg& arg) const;
    Exit unexpected_flag_value(const Arg& flag, std::string_view value) const;
    Exit unknown_long(std::string_view name) const;
    Exit unknown_short(std::string_view flag) const;
    Exit unexpected_positional(std::string_view token) const;
    Exit unrecognized_subcommand(const Command& command, std::string_view bin, std::string_view name) const;

    const Command& m_command;
    std::string m_bin;
    Colours m_colours;
    Painter m_out;
    Painter m_err;
    std::vector<const Arg*> m_positionals;
    Matches m_matches;
    bool m_trailing = false;         // after "--" or inside a trailing list: every token is a value
    std::size_t m_slot = 0;          // the positional that the next plain token fills
    const Arg* m_pending = nullptr;  // an option still waiting for its value
    bool m_filling = false;          // the last token went to a positional that takes more
};

// The loop stops right after the token that chose a subcommand, because the nested parser has
// already consumed every token after it.
std::expected<Matches, Exit> Parser::parse(std::span<const std::string> tokens) {
    bool chose_subcommand = false;
    for (std::size_t i = 0; i < tokens.size() && !chose_subcommand; ++i) {
        auto read = read_token(tokens[i], tokens.subspan(i + 1));
        if (!read) return std::unexpected(std::move(read.error()));
        chose_subcommand = *read == Read::Rest;
    }

    // For example "cmd --name" with nothing after it fails here with "a value is required".
    if (m_pending != nullptr) return std::unexpected(empty_value(*m_pending));
    if (!chose_subcommand) {
        // Skipped once a subcommand ran: the nested parser made its own checks, and this command's
        // own entries may rightly be empty.
        if (auto error = check_without_subcommand()) return std::unexpected(std::move(*error));
    }
    // Defaults go in before the required check, so a required arg with a default is never reported
    // missing. given_ids leaves defaults out, so they never conflict.
    add_defaults();
    if (auto error = check_conflicts()) return std::unexpected(std::move(*error));
    if (auto error = check_required()) return std::unexpected(std::move(*error));
    return std::move(m_matches);
}

// The first reader that takes the token wins; whatever no option, flag or
// subcommand claims is the pending option's value or the next positional.
Parser::Reading Parser::read_token(const std::string& token, std::span<const std::string> rest) {
    // After "--", or once a trailing positional has started, no token is treated as a subcommand
    // or a flag.
    if (m_trailing) return read_positional(token);
    if (const Command* sub = subcommand_named(token)) return read_subcommand(*sub, rest);
    // Only Declined falls through to the next reader. Taken, Rest and errors are returned as they
    // are.
    if (Reading read = read_option_or_flag(token); !read || *read != Read::Declined) return read;
    if (m_pending != nullptr) return read_option_value(token);
    return read_positional(token);
}

// Errors from the nested parse, including its help or version exits, pass up unchanged.
Parser::Reading Parser::read_subcommand(const Command& sub, std::span<const std::string> rest) {
    auto sub_matches = parse_subcommand(sub, rest);
    if (!sub_matches) return std::unexpected(std::move(sub_matches.error()));
    m_matches.subcommand = sub.name;
    m_matches.subcommand_matches = std::make_unique<Matches>(std::move(*sub_matches));
    return Read::Rest;
}

// A hyphen-led token is an option, a flag or "--" unless an option or a
// positional waits for a hyphen-led value: then it takes the token as it stands.
Parser::Reading Parser::read_option_or_flag(std::string_view token) {
    // For example, a pending option that allows hyphen values takes "-5" as its value.
    if (wants_hyphen_value()) return Read::Declined;
    if (token == "--") return read_separator();
    if (token.starts_with("--")) return read_long(token);
    if (token.size() > 1 && token.front() == '-') return read_short_flags(token);
    return Read::Declined;
}

Parser::Reading Parser::read_separator() {
    // "--opt --" is an error for the waiting option rather than giving it "--" as its value.
    if (m_pending != nullptr) return std::unexpected(empty_value(*m_pending));
    m_trailing = true;
    m_filling = false;
    return Read::Taken;
}

// "--name" or "--name=value". An unknown name is left to a positional that
// takes hyphen-led values, when the next one does.
Parser::Reading Parser::read_long(std::string_view token) {
    // The name ends at the first '=', so "--out=a=b" gives the name "out" and the value "a=b".
    const std::string_view body = token.substr(2);
    const auto equals = body.find('=');
    const std::string_view name = body.substr(0, equals);
    const Arg* arg = find_long(name);
    if (arg == nullptr && takes_hyphen_values_next()) return Read::Declined;
    if (arg == nullptr) return std::unexpected(unknown_long(name));
    // Reached only when the waiting option refuses hyphen values, since wants_hyphen_value would
    // have declined the token otherwise.
    if (m_pending != nullptr) return std::unexpected(empty_value(*m_pending));
    m_filling = false;

    const bool inline_value = equals != std::string_view::npos;
    if (!arg->takes_value() && inline_value) {
        return std::unexpected(unexpected_flag_value(*arg, body.substr(equals + 1)));
    }
    // A long arg that takes no value ends the parse through finish_flag, with long_help set so
    // that "--help" shows the long text.
    if (!arg->takes_value()) return std::unexpected(finish_flag(*arg, /*long_help=*/true));
    // The value comes from the next token; parse reports the option if no token follows.
    if (!inline_value) {
        m_pending = arg;
        return Read::Taken;
    }
    if (auto error = store(*arg, std::string(body.substr(equals + 1)))) return std::unexpected(std::move(*error));
    return Read::Taken;
}

// "-h", or a group such as "-hV" read as its first flag. Only help and
// version have a short form, and either ends the parse. A group with any
// letter that is not a flag is left to a positional that takes hyphen-led
// values, when the next one does.
Parser::Reading Parser::read_short_flags(std::string_view token) {
    const std::string_view flags = token.substr(1);
    if (!all_short_flags(flags) && takes_hyphen_values_next()) return Read::Declined;
    // Only the group's first code point is acted on, so "-hV" prints help and V is never reached.
    // A length of 0 means undecodable bytes.
    const auto decoded = util::text::decode_one(flags);
    // With undecodable bytes, one byte is taken, so the error names "-" followed by that single
    // byte.
    const std::size_t length = decoded.length == 0 ? 1 : decoded.length;
    const Arg* flag = decoded.length == 0 ? nullptr : find_short(decoded.code_point);
    if (flag == nullptr) return std::unexpected(unknown_short("-" + std::string(flags.substr(0, length))));
    if (m_pending != nullptr) return std::unexpected(empty_value(*m_pending));
    return std::unexpected(finish_flag(*flag, /*long_help=*/false));
}

Parser::Reading Parser::read_option_value(const std::string& token) {
    // The pending option is cleared before storing, so the next token is read afresh.
    const Arg& option = *std::exchange(m_pending, nullptr);
    if (auto error = store(option, token)) return std::unexpected(std::move(*error));
    return Read::Taken;
}

Parser::Reading Parser::read_positional(const std::string& token) {
    if (m_slot >= m_positionals.size()) return std::unexpected(unexpected_positional(token));
    const Arg& arg = *m_positionals[m_slot];
    // Trailing mode is switched on before storing, so every later token goes straight to this
    // positional.
    if (arg.trailing) m_trailing = true;
    if (auto error = store(arg, token)) return std::unexpected(std::move(*error));
    // A positional that takes more keeps the slot for the tokens that follow.
    m_filling = arg.multiple;
    // A multi-value positional keeps its slot, so later tokens keep filling it.
    if (!arg.multiple) ++m_slot;
    return Read::Taken;
}

std::optional<Exit> Parser::check_without_subcommand() const {
    // Empty means no entries at all, checked before defaults are added. The result is the short
    // help on stderr with status 2.
    if (m_command.help_when_empty && m_matches.entries.empty()) {
        return Exit{help_text(m_command, m_bin, /*long_help=*/false, m_err), Stream::Stderr, 2};
    }
    if (!m_command.subcommand_required) return std::nullopt;
    std::vector<std::string> names;
    for (const Command& sub : m_command.subcommands) {
        // Hidden subcommands are left out of the list, which is joined with ", ".
        if (!sub.hidden) names.push_back(m_err.valid(sub.name));
    }
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i) list += (i == 0 ? "" : ", ") + names[i];
    return usage_error(
        ErrorText{.message = "'" + m_err.invalid(m_bin) +
                             "' requires a subcommand but one was not provided\n  [subcommands: " + list + "]",
                  .usage = help_usage()});
}

std::expected<Matches, Exit> Parser::parse_subcommand(const Command& sub, std::span<const std::string> rest) {
    // The help subcommand's tokens are read as a subcommand path, never as its own args.
    if (sub.name == k_help_subcommand) return std::unexpected(help_subcommand(rest));
    // The child's bin is the parent's plus the subcommand name, for example "prog deploy", for its
    // usage and help lines.
    return Parser(sub, m_bin + " " + sub.name, m_colours).parse(rest);
}

// `help a b` shows the long help of the subcommand path a b.
Exit Parser::help_subcommand(std::span<const std::string> path) const {
    const Command* current = &m_command;
    std::string bin = m_bin;
    for (const std::string& name : path) {
        const Command* sub = find_subcommand(*current, name);
        // The first unknown name is reported against the command reached so far: `help a x`
        // reports x under "bin a".
        if (sub == nullptr) return unrecognized_subcommand(*current, bin, name);
        current = sub;
        bin += " " + sub->name;
    }
    // Explicit help is not an error: it goes to stdout with status 0.
    return Exit{help_text(*current, bin, /*long_help=*/true, m_out), Stream::Stdout, 0};
}

Exit Parser::finish_flag(const Arg& flag, bool long_help) const {
    if (flag.kind == Arg::Kind::Version) {
        // The version line uses the command's declared name, not the invoked bin.
        return Exit{m_command.name + " " + m_command.version + "\n", Stream::Stdout, 0};
    }
    return Exit{help_text(m_command, m_bin, long_help, m_out), Stream::Stdout, 0};
}

const Arg* Parser::find_long(std::string_view name) const {
    for (const Arg& arg : m_command.args) {
        if (!arg.long_name.empty() && arg.long_name == name) return &arg;
    }
    return nullptr;
}

const Arg* Parser::find_short(char32_t flag) const {
    for (const Arg& arg : m_command.args) {
        if (arg.short_name != '\0' && static_cast<char32_t>(arg.short_name) == flag) return &arg;
    }
    return nullptr;
}

const Arg* Parser::find_id(std::string_view id) const {
    for (const Arg& arg : m_command.args) {
        if (arg.id == id) return &arg;
    }
    return nullptr;
}

bool Parser::takes_hyphen_values_next() const {
    // True only when the positional at the current slot accepts hyphen values.
    return m_slot < m_positionals.size() && m_positionals[m_slot]->allow_hyphen_values;
}

// A subcommand's name counts only where a token can start something new: not
// as an option's value, nor amid a positional's values.
const Command* Parser::subcommand_named(std::string_view token) const {
    // For example, "--env deploy" stores "deploy" as the value of --env even when deploy is a
    // subcommand.
    if (m_pending != nullptr || m_filling) return nullptr;
    return find_subcommand(m_command, token);
}

bool Parser::wants_hyphen_value() const {
    // m_filling is set only by a multi-value positional, which never advances m_slot, so m_slot is
    // in range here.
    return (m_pending != nullptr && m_pending->allow_hyphen_values) ||
           (m_filling && m_positionals[m_slot]->allow_hyphen_values);
}

bool Parser::all_short_flags(std::string_view flags) const {
    for (std::string_view rest = flags; !rest.empty();) {
        const auto decoded = util::text::decode_one(rest);
        // Every code point must be a known short flag; an undecodable byte fails the whole group.
        if (decoded.length == 0 || find_short(decoded.code_point) == nullptr) return false;
        rest.remove_prefix(decoded.length);
    }
    return true;
}

std::vector<std::string> Parser::given_ids() const {
    // Only what the user typed, defaults excluded, in order of first appearance.
    std::vector<std::string> ids;
    for (const auto& entry : m_matches.entries) {
        if (!entry.from_default) ids.push_back(entry.id);
    }
    return ids;
}

std::optional<Exit> Parser::store(const Arg& arg, std::string value) {
    auto entry = std::ranges::find(m_matches.entries, arg.id, &Matches::Entry::id);
    // A repeat is reported before the value is checked, so the second "--x bad" fails as a repeat.
    if (entry != m_matches.entries.end() && !arg.multiple) {
        return usage_error(
            ErrorText{.message = "the argument '" + m_err.invalid(arg_display(arg)) + "' cannot be used multiple times",
                      .usage = help_usage()});
    }
    if (!arg.possible_values.empty() && std::ranges::find(arg.possible_values, value) == arg.possible_values.end()) {
        // An empty value with a fixed set of choices gets the "value is required" text rather than
        // "invalid value ''".
        if (value.empty()) return empty_value(arg);
        ErrorText error{.message = "invalid value '" + m_err.invalid(value) + "' for '" +
                                   m_err.literal(arg_display(arg)) + "'" + possible_values_line(arg)};
        if (const auto close = similar(value, arg.possible_values); !close.empty()) {
            // Of the similar candidates, the last one is offered.
            error.tips.push_back("a similar value exists: '" + m_err.valid(close.back()) + "'");
        }
        return usage_error(std::move(error));
    }
    if (entry == m_matches.entries.end()) {
        // New entries are appended, so entries keep the order in which args first appeared.
        m_matches.entries.push_back(Matches::Entry{.id = arg.id, .values = {}});
        entry = std::prev(m_matches.entries.end());
    }
    entry->values.push_back(std::move(value));
    return std::nullopt;
}

void Parser::add_defaults() {
    for (const Arg& arg : m_command.args) {
        // Added only for args not given, and marked from_default so given_ids skips them.
        if (arg.default_value && !present(arg.id)) {
            m_matches.entries.push_back(
                Matches::Entry{.id = arg.id, .values = {*arg.default_value}, .from_default = true});
        }
    }
}

std::optional<Exit> Parser::check_conflicts() const {
    // A conflict declared on either side counts, and only the first given arg with a conflict is
    // reported. With a, b and c given and a conflicting with b, the message is "'a' cannot be used
    // with 'b'" and the usage shows a and c.
    const std::vector<std::string> given = given_ids();
    for (const std::string& id : given) {
        // Every entry's id comes from m_command.args, so find_id finds it here.
        const Arg& arg = *find_id(id);
        std::vector<std::string> conflicting;
        for (const std::string& other_id : given) {
            const Arg& other = *find_id(other_id);
            if (&other == &arg) continue;
            if (std::ranges::find(arg.conflicts_with, other.id) != arg.conflicts_with.end() ||
                std::ranges::find(other.conflicts_with, arg.id) != other.conflicts_with.end()) {
                conflicting.push_back(other.id);
            }
        }
        if (conflicting.empty()) continue;

        std::string message = "the argument '" + m_err.invalid(arg_display(arg)) + "' cannot be used with";
        if (conflicting.size() == 1) {
            message += " '" + m_err.invalid(arg_display(*find_id(conflicting.front()))) + "'";
        } else {
            message += ":";
            for (const std::string& other : conflicting)
                message += "\n  " + m_err.invalid(arg_display(*find_id(other)));
        }
        std::vector<std::string> used;
        for (const std::string& other : given) {
            if (std::ranges::find(conflicting, other) == conflicting.end()) used.push_back(other);
        }
        return usage_error(
            ErrorText{.message = std::move(message), .usage = usage_line(m_command, m_bin, used, m_err)});
    }
    return std::nullopt;
}

std::optional<Exit> Parser::check_required() const {
    // Uses all entries, defaults included, so a defaulted arg can excuse another through a
    // conflict.
    const auto conflicts_with_present = [&](const Arg& arg) {
        for (const auto& entry : m_matches.entries) {
            const Arg& other = *find_id(entry.id);
            if (std::ranges::find(arg.conflicts_with, other.id) != arg.conflicts_with.end() ||
                std::ranges::find(other.conflicts_with, arg.id) != other.conflicts_with.end()) {
                return true;
            }
        }
        return false;
    };
    // An absent arg is missing when it is required, or when none of its required_unless_present
    // ids is present and it conflicts with nothing present.
    const auto missing = [&](const Arg& arg) {
        if (present(arg.id)) return false;
        if (arg.required) return true;
        if (arg.required_unless_present.empty()) return false;
        const bool excused = std::ranges::any_of(arg.required_unless_present,
                                                 [&](const std::string& id) { return present(id); });
        return !excused && !conflicts_with_present(arg);
    };

    // Options first, then positionals, as the usage line orders them.
    std::vector<const Arg*> absent;
    for (const Arg& arg : m_command.args) {
        if (!arg.is_positional() && missing(arg)) absent.push_back(&arg);
    }
    for (const Arg* arg : m_positionals) {
        if (missing(*arg)) absent.push_back(arg);
    }
    if (absent.empty()) return std::nullopt;

    std::string message = "the following required arguments were not provided:";
    // The usage line shows what was given plus what is missing.
    std::vector<std::string> used = given_ids();
    for (const Arg* arg : absent) {
        message += "\n  " + m_err.valid(arg_display(*arg, true));
        used.push_back(arg->id);
    }
    return usage_error(ErrorText{.message = std::move(message), .usage = usage_line(m_command, m_bin, used, m_err)});
}

// Every usage error goes to stderr with status 2.
Exit Parser::usage_error(ErrorText error) const { return Exit{error_text(error, m_err), Stream::Stderr, 2}; }

std::string Parser::trailing_tip(std::string_view token) const {
    return "to pass '" + m_err.invalid(token) + "' as a value, use '" + m_err.valid("-- " + std::string(token)) + "'";
}

std::string Parser::possible_values_line(const Arg& arg) const {
    // Empty when the arg has no fixed values, so callers can append it unconditionally.
    if (arg.possible_values.empty()) return {};
    std::string line = "\n  [possible values: ";
    for (std::size_t i = 0; i < arg.possible_values.size(); ++i) {
        if (i != 0) line += ", ";
        line += m_err.valid(arg.possible_values[i]);
    }
    return line + "]";
}

Exit Parser::empty_value(const Arg& arg) const {
    return usage_error(ErrorText{.message = "a value is required for '" + m_err.literal(arg_display(arg)) +
                                            "' but none was supplied" + possible_values_line(arg)});
}

Exit Parser::unexpected_flag_value(const Arg& flag, std::string_view value) const {
    return usage_error(ErrorText{.message = "unexpected value '" + m_err.invalid(value) + "' for '" +
                                            m_err.literal(arg_display(flag)) + "' found; no more were expected",
                                 .usage = help_usage()});
}

Exit Parser::unknown_long(std::string_view name) const {
    const std::string token = "--" + std::string(name);
    std::vector<std::string> longs;
    for (const Arg& arg : m_command.args) {
        if (!arg.long_name.empty()) longs.push_back(arg.long_name);
    }
    // Suggestions are drawn from this command's long names. The suggested arg is added to the
    // usage line unless it is already listed.
    const auto close = similar(name, longs);

    ErrorText error{.message = "unexpected argument '" + m_err.invalid(token) + "' found"};
    std::vector<std::string> used = given_ids();
    if (!close.empty()) {
        error.tips.push_back("a similar argument exists: '" + m_err.valid("--" + close.back()) + "'");
        const Arg& suggested = *find_long(close.back());
        if (std::ranges::find(used, suggested.id) == used.end()) used.push_back(suggested.id);
    }
    // A command that collects trailing values is likely to have been meant
    // to receive the token, so the "--" tip stays even next to a suggestion.
    const bool collects = std::ranges::any_of(m_positionals, [](const Arg* arg) { return arg->trailing; });
    // The "--" tip needs a positional to receive the token and no earlier "--".
    if ((close.empty() || collects) && !m_trailing && !m_positionals.empty()) {
        error.tips.push_back(trailing_tip(token));
    }
    error.usage = usage_line(m_command, m_bin, used, m_err);
    return usage_error(std::move(error));
}

Exit Parser::unknown_short(std::string_view flag) const {
    ErrorText error{.message = "unexpected argument '" + m_err.invalid(flag) + "' found", .usage = help_usage()};
    if (!m_trailing && !m_positionals.empty()) error.tips.push_back(trailing_tip(flag));
    return usage_error(std::move(error));
}

// A plain token with no positional left to fill.
Exit Parser::unexpected_positional(std::string_view token) const {
    // After "--" a subcommand name is only a value, so when no slot is left, the tip says to
    // remove the "--".
    if (m_trailing && find_subcommand(m_command, token) != nullptr) {
        return usage_error(
            ErrorText{.message = "unexpected argument '" + m_err.invalid(token) + "' found",
                      .tips = {"subcommand '" + m_err.valid(token) + "' exists; to use it, remove the '" +
                               m_err.invalid("--") + "' before it"},
                      .usage = help_usage()});
    }
    if (!m_command.subcommands.empty()) {
        const auto names = subcommand_names(m_command);
        // A token close to a subcommand name, or any extra token in a command without positionals,
        // is reported as an unrecognized subcommand.
        if (!similar(token, names).empty() || m_positionals.empty()) {
            return unrecognized_subcommand(m_command, m_bin, token);
        }
    }
    ErrorText error{.message = "unexpected argument '" + m_err.invalid(token) + "' found", .usage = help_usage()};
    // The "--" tip is offered only for hyphen-led tokens, the ones a positional could have been
    // meant to take.
    if (!m_trailing && !m_positionals.empty() && token.size() > 1 && token.front() == '-') {
        error.tips.push_back(trailing_tip(token));
    }
    return usage_error(std::move(error));
}

Exit Parser::unrecognized_subcommand(const Command& command, std::string_view bin, std::string_view name) const {
    ErrorText error{.message = "unrecognized subcommand '" + m_err.invalid(name) + "'",
                    .usage = usage_line(command, bin, {}, m_err)};
    const auto close = similar(name, subcommand_names(command));
    // One candidate gets the singular tip; several are listed in a single tip.
    if (close.size() == 1) {
        error.tips.push_back("a similar subcommand exists: '" + m_err.valid(close.front()) + "'");
    } else if (!close.empty()) {
        std::string tip = "some similar subcommands exist: ";
        for (std::size_t i = 0; i < close.size(); ++i) {
            if (i != 0) tip += ", ";
            tip += "'" + m_err.valid(close[i]) + "'";
        }
        error.tips.push_back(std::move(tip));
    }
    return usage_error(std::move(error));
}

}  // namespace

std::expected<Matches, Exit> parse(const Command& root, std::span<const std::string> argv, Colours colours) {
    // Built-ins are added to a copy, so root stays unchanged. The first argument is the program
    // path; an empty argv parses no tokens and uses the root's name.
    const Command command = with_builtins(root);
    const std::span<const std::string> tokens = argv.empty() ? argv : argv.subspan(1);
    return Parser(command, program_name(argv, root), colours).parse(tokens);
}

}  // namespace orbo::cli::args
