#include "sdk/internal/packages/ignore_rules.hpp"

#include <optional>
#include <fmt/format.h>

namespace orbo::sdk::internal::packages {
namespace {

// The matcher is git's wildmatch algorithm, with sets read the way ripgrep
// reads them; results below are its three-way outcome.
enum class Wild { Match, NoMatch, AbortAll, AbortToStarStar };

class WildMatcher {
public:
    WildMatcher(std::string_view pattern, std::string_view text) : m_pattern(pattern), m_text(text) {}

    Wild run(std::size_t p, std::size_t t) const {
        const std::size_t start = p;
        for (; pat(p) != 0; ++t, ++p) {
            unsigned char p_ch = pat(p);
            unsigned char t_ch = txt(t);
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
                    if (pat(++p) == '*') {
                        while (pat(++p) == '*') {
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
                        if (!is_special(pat(p))) {
                            // Skip ahead to the literal that must follow the star.
                            const unsigned char literal = pat(p);
                            while ((t_ch = txt(t)) != 0 && (match_slash || t_ch != '/')) {
                                if (t_ch == literal) break;
                                ++t;
                            }
                            if (t_ch != literal) return Wild::NoMatch;
                        }
                        const Wild matched = run(p, t);
                        if (matched != Wild::NoMatch) {
                            if (!match_slash || matched != Wild::AbortToStarStar) return matched;
                        } else if (!match_slash && t_ch == '/') {
                            return Wild::AbortToStarStar;
                        }
                        t_ch = txt(++t);
                    }
                    return Wild::AbortAll;
                }
                case '[': {
                    // Inside a set every character but the closing "]" stands
                    // for itself: a backslash escapes nothing and "[:name:]"
                    // is no named class.
                    p_ch = pat(++p);
                    if (p_ch == '^') p_ch = '!';
                    const bool negated = p_ch == '!';
                    if (negated) p_ch = pat(++p);
                    unsigned char prev_ch = 0;
                    bool matched = false;
                    do {
                        if (p_ch == 0) return Wild::AbortAll;
                        if (p_ch == '-' && prev_ch != 0 && pat(p + 1) != 0 && pat(p + 1) != ']') {
                            p_ch = pat(++p);
                            if (t_ch <= p_ch && t_ch >= prev_ch) matched = true;
                            p_ch = 0;  // a range cannot start another range
                        } else if (t_ch == p_ch) {
                            matched = true;
                        }
                    } while (prev_ch = p_ch, (p_ch = pat(++p)) != ']');
                    if (matched == negated || t_ch == '/') return Wild::NoMatch;
                    continue;
                }
            }
        }
        return txt(t) != 0 ? Wild::NoMatch : Wild::Match;
    }

private:
    [[nodiscard]] unsigned char pat(std::size_t i) const {
        return i < m_pattern.size() ? static_cast<unsigned char>(m_pattern[i]) : 0;
    }
    [[nodiscard]] unsigned char txt(std::size_t i) const {
        return i < m_text.size() ? static_cast<unsigned char>(m_text[i]) : 0;
    }
    static bool is_special(unsigned char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

    std::string_view m_pattern;
    std::string_view m_text;
};

// Why a glob can never match anything: a "[" that opens a set that never
// closes, or a "\" with nothing left to escape. None for a sound glob.
std::optional<std::string_view> glob_problem(std::string_view glob) {
    for (std::size_t i = 0; i < glob.size(); ++i) {
        if (glob[i] == '\\') {
            if (++i >= glob.size()) return "dangling '\\'";
            continue;
        }
        if (glob[i] != '[') continue;
        std::size_t j = i + 1;
        if (j < glob.size() && (glob[j] == '!' || glob[j] == '^')) ++j;
        // A "]" right after the opening (and its "!") belongs to the set.
        if (j < glob.size() && glob[j] == ']') ++j;
        const auto close = glob.find(']', j);
        if (close == std::string_view::npos) return "unclosed character class; missing ']'";
        i = close;
    }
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
    return WildMatcher(pattern, text).run(0, 0) == Wild::Match;
}

IgnoreRules IgnoreRules::parse(std::string_view contents, std::vector<std::string>& problems) {
    IgnoreRules rules;
    std::size_t line_number = 0;
    while (!contents.empty()) {
        const auto newline = contents.find('\n');
        std::string_view line = contents.substr(0, newline);
        contents = newline == std::string_view::npos ? std::string_view{} : contents.substr(newline + 1);
        ++line_number;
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
        pattern.basename_only = line.find('/') == std::string_view::npos;
        if (line.starts_with('/')) line.remove_prefix(1);
        if (line.empty()) continue;
        if (const auto problem = glob_problem(line)) {
            problems.push_back(fmt::format("line {}: error parsing glob '{}': {}", line_number, line, *problem));
            continue;
        }
        pattern.glob = std::string(line);
        rules.m_patterns.push_back(std::move(pattern));
    }
    return rules;
}

IgnoreMatch IgnoreRules::match(std::string_view path, bool is_dir) const {
    for (auto it = m_patterns.rbegin(); it != m_patterns.rend(); ++it) {
        if (it->dir_only && !is_dir) continue;
        const std::string_view subject = it->basename_only ? basename_of(path) : path;
        if (wildmatch(it->glob, subject)) return it->negated ? IgnoreMatch::Whitelist : IgnoreMatch::Ignore;
    }
    return IgnoreMatch::None;
}

}  // namespace orbo::sdk::internal::packages
