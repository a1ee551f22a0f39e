#include "sdk/internal/packages/ignore_rules.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <fmt/format.h>

#include "util/text.hpp"

namespace orbo::sdk::internal::packages {

namespace {

unsigned char byte_at(std::string_view text, std::size_t i) { return static_cast<unsigned char>(text[i]); }

// How a set reads: whether it is negated, and where it ends.
struct SetReading {
    bool negated = false;
    std::size_t end = 0;  // its "]", or the end of the glob when it never closes
    // The positions of the ends of its first range that runs backwards.
    std::optional<std::pair<std::size_t, std::size_t>> backward;
};

// Reads the set that opens at `open` the way ripgrep reads it, giving each
// member to `member(low, high)` as a range of bytes. After an optional "!"
// or "^", a "]" in first place is a member; every other character stands for
// itself (no escapes, no named classes). A "-" between a member and anything
// but the closing "]" makes a range from that member's start, so "[a-e-n]"
// is the one range a-n. A range that runs backwards at any step ("[c-a]",
// "[c-a-z]") makes ripgrep refuse the glob.
template <typename Member>
SetReading read_set(std::string_view glob, std::size_t open, Member&& member) {
    SetReading reading;
    std::size_t i = open + 1;
    if (i < glob.size() && (glob[i] == '!' || glob[i] == '^')) {
        reading.negated = true;
        ++i;
    }
    const std::size_t first = i;
    std::optional<std::pair<std::size_t, std::size_t>> current;  // positions of its low and high ends
    for (; i < glob.size() && (glob[i] != ']' || i == first); ++i) {
        if (glob[i] == '-' && current && i + 1 < glob.size() && glob[i + 1] != ']') {
            current->second = ++i;
            if (byte_at(glob, current->first) > byte_at(glob, i) && !reading.backward) reading.backward = current;
            continue;
        }
        if (current) member(byte_at(glob, current->first), byte_at(glob, current->second));
        current.emplace(i, i);
    }
    if (current) member(byte_at(glob, current->first), byte_at(glob, current->second));
    reading.end = i;
    return reading;
}

}  // namespace

// Where the alternation groups of a glob are: for each "{" the starts of its
// alternatives, for each "," and "}" closing an alternative the position
// after the group. Groups do not nest (such a glob is refused beforehand); a
// "," outside a group stands for itself.
class Alternation {
public:
    explicit Alternation(std::string_view glob) {
        // A group counts once it closes; an unclosed "{" stands for itself.
        constexpr std::size_t none = std::string_view::npos;
        std::size_t open = none;
        std::vector<std::size_t> starts;  // of the open group's alternatives
        std::vector<std::size_t> ends;    // its "," and "}"
        for (std::size_t i = 0; i < glob.size(); ++i) {
            const char c = glob[i];
            if (c == '\\') {
                ++i;
            } else if (c == '[') {
                i = read_set(glob, i, [](unsigned char, unsigned char) {}).end;
            } else if (c == '{' && open == none) {
                open = i;
                starts = {i + 1};
                ends.clear();
            } else if (c == ',' && open != none) {
                ends.push_back(i);
                starts.push_back(i + 1);
            } else if (c == '}' && open != none) {
                ends.push_back(i);
                for (const std::size_t end : ends) m_after_group[end] = i + 1;
                m_alternatives[open] = nonempty_alternatives(starts, ends);
                starts.clear();
                open = none;
            } else if (c == '}') {
                // ripgrep drops a "}" that closes no group.
                m_after_group[i] = i + 1;
            }
        }
    }

    // The alternatives of the group opening at `p`, if one does.
    [[nodiscard]] const std::vector<std::size_t>* alternatives(std::size_t p) const {
        const auto found = m_alternatives.find(p);
        return found == m_alternatives.end() ? nullptr : &found->second;
    }

    // Where matching goes on from `p`: past the group when `p` ends one of
    // its alternatives, past a "}" that closes no group.
    [[nodiscard]] std::size_t resolve(std::size_t p) const {
        if (m_after_group.empty()) return p;
        for (auto found = m_after_group.find(p); found != m_after_group.end(); found = m_after_group.find(p)) {
            p = found->second;
        }
        return p;
    }

private:
    // ripgrep never lets an empty alternative match ("data{,.csv}" does not
    // match "data"), unless every alternative is empty ("a{,}b" matches "ab").
    static std::vector<std::size_t> nonempty_alternatives(const std::vector<std::size_t>& starts,
                                                          const std::vector<std::size_t>& ends) {
        std::vector<std::size_t> kept;
        for (std::size_t k = 0; k < starts.size(); ++k) {
            if (starts[k] != ends[k]) kept.push_back(starts[k]);
        }
        if (kept.empty()) kept.push_back(starts.front());
        return kept;
    }

    std::map<std::size_t, std::vector<std::size_t>> m_alternatives;
    std::map<std::size_t, std::size_t> m_after_group;
};

namespace {

// The whole UTF-8 character that the byte at `i` belongs to.
std::string_view character_at(std::string_view text, std::size_t i) {
    while (i > 0 && (byte_at(text, i) & 0xC0) == 0x80) --i;
    const std::size_t length = std::max<std::size_t>(util::text::decode_one(text.substr(i)).length, 1);
    return text.substr(i, length);
}

// The matcher is git's wildmatch algorithm, with sets read the way ripgrep
// reads them and ripgrep's "{a,b}" alternation; results below are its
// outcome. Since a set may match "/", a star that meets a "/" says nothing
// of the stars before it: git's early exit to the last "**" does not hold.
enum class Wild : std::uint8_t { Match, NoMatch, AbortAll };

// Past this many steps a match remembers the outcome of every (pattern,
// text) position it tried, so that no position is tried twice: stars that
// each could stop at many places would otherwise try every combination of
// places, exponential in the number of stars.
constexpr std::size_t k_steps_before_memo = 256;

class WildMatcher {
public:
    WildMatcher(std::string_view pattern, std::string_view text, const Alternation& groups)
        : m_pattern(pattern), m_text(text), m_groups(groups) {}

    Wild run(std::size_t p, std::size_t t) {
        if (++m_steps <= k_steps_before_memo) return step(p, t);
        const std::size_t columns = m_text.size() + 1;
        if (m_memo.empty()) m_memo.assign((m_pattern.size() + 1) * columns, 0);
        auto& slot = m_memo[std::min(p, m_pattern.size()) * columns + std::min(t, m_text.size())];
        if (slot != 0) return static_cast<Wild>(slot - 1);
        const Wild outcome = step(p, t);
        slot = static_cast<std::uint8_t>(static_cast<std::uint8_t>(outcome) + 1);
        return outcome;
    }

private:
    Wild step(std::size_t p, std::size_t t) {
        const std::size_t start = p;
        for (p = m_groups.resolve(p); pat(p) != 0; ++t, p = m_groups.resolve(p + 1)) {
            unsigned char p_ch = pat(p);
            unsigned char t_ch = txt(t);
            if (const auto* alternatives = m_groups.alternatives(p)) {
                // An abort from one alternative says nothing of the others.
                for (const std::size_t alternative : *alternatives) {
                    if (run(alternative, t) == Wild::Match) return Wild::Match;
                }
                return Wild::NoMatch;
            }
            if (t_ch == 0 && p_ch != '*') return Wild::AbortAll;
            switch (p_ch) {
                case '\\':
                    // Literal match with the next character (none: no match).
                    p_ch = pat(++p);
                    if (t_ch != p_ch) return Wild::NoMatch;
                    continue;
                default:
                    if (t_ch != p_ch) return Wild::NoMatch;
                    continue;
                case '?':
                    if (t_ch == '/') return Wild::NoMatch;
                    continue;
                case '*': {
                    const std::size_t first_star = p;
                    bool match_slash = false;
                    if (pat(p = m_groups.resolve(p + 1)) == '*') {
                        while (pat(p = m_groups.resolve(p + 1)) == '*') {
                        }
                        const bool after_slash = first_star == start || pat(first_star - 1) == '/';
                        const bool before_slash =
                            pat(p) == 0 || pat(p) == '/' || (pat(p) == '\\' && pat(p + 1) == '/');
                        if (after_slash && before_slash) {
                            // "**/" may also match no directory at all.
                            if (pat(p) == '/' && run(p + 1, t) == Wild::Match) return Wild::Match;
                            match_slash = true;
                        }
                    }
                    if (pat(p) == 0) {
                        if (!match_slash && m_text.find('/', t) != std::string_view::npos) return Wild::NoMatch;
                        return Wild::Match;
                    }
                    if (!match_slash && pat(p) == '/') {
                        // One star followed by a slash matches one directory name.
                        const auto slash = m_text.find('/', t);
                        if (slash == std::string_view::npos) return Wild::NoMatch;
                        t = slash;
                        break;
                    }
                    while (true) {
                        if (t_ch == 0) break;
                        if (!is_special(pat(p)) && m_groups.alternatives(p) == nullptr) {
                            // Skip ahead to the literal that must follow the star.
                            const unsigned char literal = pat(p);
                            while ((t_ch = txt(t)) != 0 && (match_slash || t_ch != '/')) {
                                if (t_ch == literal) break;
                                ++t;
                            }
                            if (t_ch != literal) return Wild::NoMatch;
                        }
                        const Wild matched = run(p, t);
                        if (matched != Wild::NoMatch) return matched;
                        // One star stops at a slash.
                        if (!match_slash && t_ch == '/') return Wild::NoMatch;
                        t_ch = txt(++t);
                    }
                    return Wild::AbortAll;
                }
                case '[': {
                    bool matched = false;
                    const SetReading set = read_set(m_pattern, p, [&](unsigned char low, unsigned char high) {
                        if (low <= t_ch && t_ch <= high) matched = true;
                    });
                    if (set.end == m_pattern.size()) return Wild::AbortAll;
                    p = set.end;
                    if (matched == set.negated) return Wild::NoMatch;
                    continue;
                }
            }
        }
        return txt(t) != 0 ? Wild::NoMatch : Wild::Match;
    }

    [[nodiscard]] unsigned char pat(std::size_t i) const {
        return i < m_pattern.size() ? static_cast<unsigned char>(m_pattern[i]) : 0;
    }
    [[nodiscard]] unsigned char txt(std::size_t i) const {
        return i < m_text.size() ? static_cast<unsigned char>(m_text[i]) : 0;
    }
    static bool is_special(unsigned char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

    std::string_view m_pattern;
    std::string_view m_text;
    const Alternation& m_groups;
    std::size_t m_steps = 0;
    std::vector<std::uint8_t> m_memo;  // per (pattern, text) position: 0, or the outcome + 1
};

// Why ripgrep refuses a glob: a "[" that opens a set that never closes or
// holds a backward range, a "\" with nothing left to escape, or a "{" group
// that never closes or nests. None for a sound glob.
std::optional<std::string> glob_problem(std::string_view glob) {
    bool in_group = false;
    for (std::size_t i = 0; i < glob.size(); ++i) {
        if (glob[i] == '\\') {
            if (++i >= glob.size()) return "dangling '\\'";
        } else if (glob[i] == '[') {
            const SetReading set = read_set(glob, i, [](unsigned char, unsigned char) {});
            if (set.backward) {
                return fmt::format("invalid range; '{}' > '{}'", character_at(glob, set.backward->first),
                                   character_at(glob, set.backward->second));
            }
            i = set.end;
            if (i == glob.size()) return "unclosed character class; missing ']'";
        } else if (glob[i] == '{') {
            if (in_group) return "nested alternate groups are not allowed";
            in_group = true;
        } else if (glob[i] == '}') {
            // Outside a group a "}" stands for itself.
            in_group = false;
        }
    }
    if (in_group) return "unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)";
    return std::nullopt;
}

// Trailing white space (any Unicode white space, encoded in UTF-8) is dropped
// unless the line ends in an escaped space, which keeps the line whole.
std::string_view trim_trailing_space(std::string_view line) {
    if (line.ends_with("\\ ")) return line;
    static constexpr std::string_view k_wide_spaces[] = {
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
        "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
        "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
        "\xE3\x80\x80"};
    while (!line.empty()) {
        const char last = line.back();
        if (last == ' ' || (last >= '\t' && last <= '\r')) {
            line.remove_suffix(1);
            continue;
        }
        bool trimmed = false;
        for (const auto space : k_wide_spaces) {
            if (line.ends_with(space)) {
                line.remove_suffix(space.size());
                trimmed = true;
                break;
            }
        }
        if (!trimmed) break;
    }
    return line;
}

std::string_view basename_of(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool wildmatch(std::string_view pattern, std::string_view text) {
    const Alternation groups(pattern);
    return WildMatcher(pattern, text, groups).run(0, 0) == Wild::Match;
}

IgnoreRules IgnoreRules::parse(std::string_view contents, std::vector<std::string>& problems) {
    IgnoreRules rules;
    std::size_t line_number = 0;
    while (!contents.empty()) {
        const auto newline = contents.find('\n');
        std::string_view line = contents.substr(0, newline);
        contents = newline == std::string_view::npos ? std::string_view{} : contents.substr(newline + 1);
        ++line_number;
        // Like ripgrep, the file is read up to its first line that is not UTF-8.
        if (!util::text::is_valid_utf8(line)) break;
        // Files written on Windows end their lines with "\r\n".
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        line = trim_trailing_space(line);
        if (line.empty()) continue;

        Pattern pattern;
        if (line.front() == '!') {
            pattern.negated = true;
            line.remove_prefix(1);
        }
        if (line.ends_with('/')) {
            pattern.dir_only = true;
            line.remove_suffix(1);
        }
        const bool any_depth = line.find('/') == std::string_view::npos;
        if (line.starts_with('/')) line.remove_prefix(1);
        if (line.empty()) continue;
        if (const auto problem = glob_problem(line)) {
            problems.push_back(fmt::format("line {}: error parsing glob '{}': {}", line_number, line, *problem));
            continue;
        }
        // A pattern without a slash matches at any depth, as ripgrep reads it:
        // as if "**/" came first, so that a set in it may match the slashes of
        // the path ("a[!b]c" matches "x/a/c"). Without a set nothing in it can
        // match a slash, and the last name alone is the quicker equal subject.
        pattern.glob = std::string(line);
        if (any_depth && line.find('[') != std::string_view::npos) {
            pattern.glob.insert(0, "**/");
        } else {
            pattern.basename_only = any_depth;
        }
        // Its groups are found once here, not at every match.
        pattern.groups = std::make_shared<const Alternation>(pattern.glob);
        rules.m_patterns.push_back(std::move(pattern));
    }
    return rules;
}

IgnoreMatch IgnoreRules::match(std::string_view path, bool is_dir) const {
    for (auto it = m_patterns.rbegin(); it != m_patterns.rend(); ++it) {
        if (it->dir_only && !is_dir) continue;
        const std::string_view subject = it->basename_only ? basename_of(path) : path;
        if (WildMatcher(it->glob, subject, *it->groups).run(0, 0) == Wild::Match) {
            return it->negated ? IgnoreMatch::Whitelist : IgnoreMatch::Ignore;
        }
    }
    return IgnoreMatch::None;
}

}  // namespace orbo::sdk::internal::packages
