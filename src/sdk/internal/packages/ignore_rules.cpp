#include "sdk/internal/packages/ignore_rules.hpp"

#include <cctype>
#include <optional>
#include <fmt/format.h>

namespace orbo::sdk::internal::packages {
namespace {

// The matcher follows git's own algorithm so that ignore files mean here what
// they mean to git; results below are its three-way outcome.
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
                    p_ch = pat(++p);
                    if (p_ch == '^') p_ch = '!';
                    const bool negated = p_ch == '!';
                    if (negated) p_ch = pat(++p);
                    unsigned char prev_ch = 0;
                    bool matched = false;
                    do {
                        if (p_ch == 0) return Wild::AbortAll;
                        if (p_ch == '\\') {
                            p_ch = pat(++p);
                            if (p_ch == 0) return Wild::AbortAll;
                            if (t_ch == p_ch) matched = true;
                        } else if (p_ch == '-' && prev_ch != 0 && pat(p + 1) != 0 && pat(p + 1) != ']') {
                            p_ch = pat(++p);
                            if (p_ch == '\\') {
                                p_ch = pat(++p);
                                if (p_ch == 0) return Wild::AbortAll;
                            }
                            if (t_ch <= p_ch && t_ch >= prev_ch) matched = true;
                            p_ch = 0;  // a range cannot start another range
                        } else if (p_ch == '[' && pat(p + 1) == ':') {
                            const std::size_t name_start = p + 2;
                            p = name_start;
                            while ((p_ch = pat(p)) != 0 && p_ch != ']') ++p;
                            if (p_ch == 0) return Wild::AbortAll;
                            if (p < name_start + 1 || pat(p - 1) != ':') {
                                // Not "[:name:]": a plain "[" in the set.
                                p = name_start - 2;
                                p_ch = '[';
                                if (t_ch == p_ch) matched = true;
                                continue;
                            }
                            const auto in_class = class_test(m_pattern.substr(name_start, p - 1 - name_start), t_ch);
                            if (!in_class.has_value()) return Wild::AbortAll;
                            if (*in_class) matched = true;
                            p_ch = 0;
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

    // Whether `c` is in the named POSIX class; none for an unknown name.
    static std::optional<bool> class_test(std::string_view name, unsigned char c) {
        const int ch = c;
        if (name == "alnum") return std::isalnum(ch) != 0;
        if (name == "alpha") return std::isalpha(ch) != 0;
        if (name == "blank") return ch == ' ' || ch == '\t';
        if (name == "cntrl") return std::iscntrl(ch) != 0;
        if (name == "digit") return std::isdigit(ch) != 0;
        if (name == "graph") return std::isgraph(ch) != 0;
        if (name == "lower") return std::islower(ch) != 0;
        if (name == "print") return std::isprint(ch) != 0;
        if (name == "punct") return std::ispunct(ch) != 0;
        if (name == "space") return std::isspace(ch) != 0;
        if (name == "upper") return std::isupper(ch) != 0;
        if (name == "xdigit") return std::isxdigit(ch) != 0;
        return std::nullopt;
    }

    std::string_view m_pattern;
    std::string_view m_text;
};

// Whether a "[" opens a set that never closes, which makes the whole pattern
// unable to match anything.
bool has_unclosed_class(std::string_view glob) {
    for (std::size_t i = 0; i < glob.size(); ++i) {
        if (glob[i] == '\\') {
            ++i;
            continue;
        }
        if (glob[i] != '[') continue;
        std::size_t j = i + 1;
        if (j < glob.size() && (glob[j] == '!' || glob[j] == '^')) ++j;
        bool first = true;
        for (;; ++j, first = false) {
            if (j >= glob.size()) return true;
            if (glob[j] == '\\') {
                ++j;
                if (j >= glob.size()) return true;
                continue;
            }
            if (glob[j] == '[' && j + 1 < glob.size() && glob[j + 1] == ':') {
                const auto close = glob.find(']', j + 2);
                if (close == std::string_view::npos) return true;
                if (close >= j + 3 && glob[close - 1] == ':') {
                    j = close;
                    continue;
                }
            }
            if (glob[j] == ']' && !first) break;
        }
        i = j;
    }
    return false;
}

// Drops trailing spaces unless a backslash escapes them.
std::string_view trim_trailing_spaces(std::string_view line) {
    std::size_t keep = line.size();
    std::size_t last_space = std::string_view::npos;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == ' ') {
            if (last_space == std::string_view::npos) last_space = i;
            continue;
        }
        if (line[i] == '\\') {
            ++i;
            if (i >= line.size()) return line;
        }
        last_space = std::string_view::npos;
    }
    if (last_space != std::string_view::npos) keep = last_space;
    return line.substr(0, keep);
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
    if (contents.starts_with("\xEF\xBB\xBF")) contents.remove_prefix(3);
    std::size_t line_number = 0;
    while (!contents.empty()) {
        const auto newline = contents.find('\n');
        std::string_view line = contents.substr(0, newline);
        contents = newline == std::string_view::npos ? std::string_view{} : contents.substr(newline + 1);
        ++line_number;
        // Files written on Windows end their lines with "\r\n".
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        line = trim_trailing_spaces(line);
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
        if (has_unclosed_class(line)) {
            problems.push_back(fmt::format("line {}: error parsing glob '{}': unclosed character class; missing ']'",
                                           line_number, line));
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
