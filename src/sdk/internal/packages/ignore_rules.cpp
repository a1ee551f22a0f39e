#include "sdk/internal/packages/ignore_rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "util/text.hpp"

namespace orbo::sdk::internal::packages {

namespace {

using ByteSet = std::bitset<256>;

std::string_view basename_of(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// One character of a glob: its code point and its bytes. A byte that starts
// no UTF-8 character stands for itself.
struct GlobChar {
    char32_t code_point = 0;
    std::string_view bytes;
};

// What ripgrep's glob parser makes of a glob. Matching is then byte by byte,
// as ripgrep's regular expression over the path's bytes matches.
struct Token {
    enum class Kind : std::uint8_t {
        Byte,                 // one byte of a literal character
        Any,                  // "?": one byte but "/"
        ZeroOrMore,           // "*": any bytes but "/"
        RecursivePrefix,      // nothing, "/", or anything that ends in "/"
        RecursiveSuffix,      // "/", then anything
        RecursiveZeroOrMore,  // "/", or "/" and anything and "/"
        Set,                  // one byte of `set`
        Alternates,           // one of `alternatives`; none at all after a "}" that closes no group
    };
    Kind kind;
    unsigned char byte = 0;
    ByteSet set;
    std::vector<std::vector<Token>> alternatives;
};

// ripgrep's glob parser, step for step: where a star run counts as "**"
// (only two stars, only at the start of the glob or of an alternative or
// after a "/", only before a "/" or the end), how a set reads, and which
// glob it refuses, with its texts.
class GlobParser {
public:
    explicit GlobParser(std::string_view glob) : m_rest(glob) { m_stack.emplace_back(); }

    std::expected<std::vector<Token>, std::string> parse() {
        while (const auto c = bump()) {
            switch (c->code_point) {
                case '?': push(Token::Kind::Any); break;
                case '*': parse_star(); break;
                case '[':
                    if (auto problem = parse_set()) return std::unexpected(std::move(*problem));
                    break;
                case '{':
                    if (m_stack.size() > 1) return std::unexpected("nested alternate groups are not allowed");
                    m_stack.emplace_back();
                    break;
                case '}': close_group(); break;
                case ',':
                    // Outside a group a comma stands for itself.
                    if (m_stack.size() > 1) {
                        m_stack.emplace_back();
                    } else {
                        push_bytes(*c);
                    }
                    break;
                case '\\': {
                    const auto escaped = bump();
                    if (!escaped) return std::unexpected("dangling '\\'");
                    push_bytes(*escaped);
                    break;
                }
                default: push_bytes(*c);
            }
        }
        if (m_stack.size() > 1) {
            return std::unexpected("unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)");
        }
        return std::move(m_stack.front());
    }

private:
    [[nodiscard]] std::optional<GlobChar> peek() const {
        if (m_rest.empty()) return std::nullopt;
        const auto decoded = util::text::decode_one(m_rest);
        if (decoded.length == 0) return GlobChar{static_cast<unsigned char>(m_rest.front()), m_rest.substr(0, 1)};
        return GlobChar{decoded.code_point, m_rest.substr(0, decoded.length)};
    }

    bool peek_is(char32_t code_point) const {
        const auto next = peek();
        return next && next->code_point == code_point;
    }

    // Takes the next character; `m_previous` is then the one taken before.
    std::optional<GlobChar> bump() {
        m_previous = m_current;
        m_current = peek();
        if (m_current) m_rest.remove_prefix(m_current->bytes.size());
        return m_current;
    }

    std::vector<Token>& tokens() { return m_stack.back(); }
    void push(Token::Kind kind) { tokens().push_back(Token{kind}); }
    void push_bytes(const GlobChar& c) {
        for (const char b : c.bytes) tokens().push_back(Token{Token::Kind::Byte, static_cast<unsigned char>(b)});
    }

    // A "}" closes the open group; one that closes none is dropped, yet
    // counts as something before a "**" that follows it.
    void close_group() {
        Token group{Token::Kind::Alternates};
        while (m_stack.size() >= 2) {
            group.alternatives.push_back(std::move(m_stack.back()));
            m_stack.pop_back();
        }
        tokens().push_back(std::move(group));
    }

    void parse_star() {
        const auto previous = m_previous;
        const auto after = [&](char32_t c) { return previous && previous->code_point == c; };
        if (!peek_is('*')) return push(Token::Kind::ZeroOrMore);
        bump();
        const auto next = peek();
        const bool in_group = m_stack.size() > 1;
        // Three stars or more, or two between other characters, are stars.
        const auto two_stars = [this] {
            push(Token::Kind::ZeroOrMore);
            push(Token::Kind::ZeroOrMore);
        };
        if (tokens().empty()) {
            if (next && next->code_point != '/') return two_stars();
            bump();
            return push(Token::Kind::RecursivePrefix);
        }
        if (!after('/') && (!in_group || (!after(',') && !after('{')))) return two_stars();
        bool suffix = false;
        if (!next) {
            suffix = true;
        } else if (in_group && (next->code_point == ',' || next->code_point == '}')) {
            suffix = true;
        } else if (next->code_point == '/') {
            bump();
        } else {
            return two_stars();
        }
        const Token::Kind last = tokens().back().kind;
        tokens().pop_back();
        if (last == Token::Kind::RecursivePrefix || last == Token::Kind::RecursiveSuffix) return push(last);
        push(suffix ? Token::Kind::RecursiveSuffix : Token::Kind::RecursiveZeroOrMore);
    }

    // After an optional "!" or "^", a "]" in first place is a member; every
    // other character stands for itself (no escapes, no named classes). A
    // "-" after a member makes a range from that member's start, so
    // "[a-e-n]" is the one range a-n, compared by code point. A range that
    // runs backwards at any step is refused.
    std::optional<std::string> parse_set() {
        std::vector<std::pair<GlobChar, GlobChar>> ranges;
        bool negated = false;
        if (peek_is('!') || peek_is('^')) {
            bump();
            negated = true;
        }
        const auto extend = [&](const GlobChar& high) -> std::optional<std::string> {
            auto& range = ranges.back();
            range.second = high;
            if (range.second.code_point >= range.first.code_point) return std::nullopt;
            return fmt::format("invalid range; '{}' > '{}'", range.first.bytes, range.second.bytes);
        };
        constexpr GlobChar k_dash{'-', "-"};
        bool first = true;
        bool in_range = false;
        for (;; first = false) {
            const auto c = bump();
            if (!c) return "unclosed character class; missing ']'";
            if (c->code_point == ']' && !first) break;
            if (c->code_point == '-' && !first) {
                if (in_range) {
                    if (auto problem = extend(*c)) return problem;
                }
                in_range = !in_range;
                continue;
            }
            if (in_range) {
                if (auto problem = extend(*c)) return problem;
            } else {
                ranges.emplace_back(*c, *c);
            }
            in_range = false;
        }
        if (in_range) ranges.emplace_back(k_dash, k_dash);
        Token set{Token::Kind::Set};
        for (const auto& [low, high] : ranges) add_range(set.set, low, high);
        if (negated) set.set.flip();
        tokens().push_back(std::move(set));
        return std::nullopt;
    }

    // ripgrep writes a range into a regular expression over bytes as the
    // bytes of its ends with a "-" between them: the range runs from the last
    // byte of its start to the first byte of its end, and the other bytes of
    // both ends are members of their own ("[é]" is the bytes C3 and A9).
    static void add_range(ByteSet& set, const GlobChar& low, const GlobChar& high) {
        const auto byte = [](char b) { return static_cast<unsigned char>(b); };
        if (low.code_point == high.code_point) {
            for (const char b : low.bytes) set.set(byte(b));
            return;
        }
        for (const char b : low.bytes.substr(0, low.bytes.size() - 1)) set.set(byte(b));
        for (unsigned c = byte(low.bytes.back()); c <= byte(high.bytes.front()); ++c) set.set(c);
        for (const char b : high.bytes.substr(1)) set.set(byte(b));
    }

    std::string_view m_rest;
    std::optional<GlobChar> m_previous;
    std::optional<GlobChar> m_current;
    // The glob's tokens, then, while a group is open, one list per alternative.
    std::vector<std::vector<Token>> m_stack;
};

}  // namespace

// A glob as a list of steps over the bytes of a path.
class CompiledGlob {
public:
    static std::expected<CompiledGlob, std::string> compile(std::string_view glob) {
        auto tokens = GlobParser(glob).parse();
        if (!tokens) return std::unexpected(std::move(tokens.error()));
        CompiledGlob compiled;
        // ripgrep's one special case: "**" alone matches everything.
        compiled.m_matches_all = tokens->size() == 1 && tokens->front().kind == Token::Kind::RecursivePrefix;
        compiled.m_needs_file_name = looked_up_by_file_name(*tokens);
        compiled.m_by_regex = !looked_up_as_literal(*tokens);
        compiled.emit(*tokens);
        // "**/" and then nothing that can match a "/" can only match the last
        // name of a path: the quicker subject.
        compiled.m_name_only = !compiled.m_steps.empty() && compiled.m_steps.front().op == Step::Op::AnyPrefix &&
                               !compiled.matches_slashes(1);
        return compiled;
    }

    [[nodiscard]] bool matches(std::string_view path) const;

    // Whether ripgrep's set of globs looks this glob up by the file name or
    // the extension of a path, as it does for a glob that ends in a literal
    // "." unless the glob is a literal path, or "**/" and a literal path with
    // a "/" in it. A path that ends in "." has no file name for ripgrep (like
    // one that ends in ".."), so such a glob never matches it.
    [[nodiscard]] bool needs_file_name() const { return m_needs_file_name; }

private:
    friend class GlobMatcher;

    static bool looked_up_by_file_name(const std::vector<Token>& tokens) {
        const auto is_byte = [](const Token& token) { return token.kind == Token::Kind::Byte; };
        if (tokens.empty() || !is_byte(tokens.back()) || tokens.back().byte != '.') return false;
        if (std::all_of(tokens.begin(), tokens.end(), is_byte)) return false;
        const bool literal_after_prefix = tokens.front().kind == Token::Kind::RecursivePrefix &&
                                          std::all_of(tokens.begin() + 1, tokens.end(), is_byte);
        const bool slash = std::any_of(tokens.begin(), tokens.end(),
                                       [&](const Token& token) { return is_byte(token) && token.byte == '/'; });
        return !(literal_after_prefix && slash);
    }

    // Whether ripgrep's set of globs finds this glob without its regular
    // expression: a literal path, "**/" and a literal (the file name, or the
    // end of the path when the literal holds a "/"), or "**/*." and an
    // extension. Its regular expression is built without "dot matches new
    // line", so the "**" parts of a glob that is found by it never span a line
    // feed ("*", "?" and sets, which never match "/", do); a glob found by a
    // literal lookup does not care where the path's line feeds are.
    static bool looked_up_as_literal(const std::vector<Token>& tokens) {
        const auto is_byte = [](const Token& token) { return token.kind == Token::Kind::Byte; };
        const auto bytes = [&](auto first) { return std::all_of(first, tokens.end(), is_byte); };
        if (tokens.empty() || bytes(tokens.begin())) return true;
        if (tokens.front().kind != Token::Kind::RecursivePrefix || tokens.size() < 2) return false;
        if (bytes(tokens.begin() + 1)) return tokens.size() > 2 || tokens[1].byte != '/';
        return tokens.size() >= 3 && tokens[1].kind == Token::Kind::ZeroOrMore && is_byte(tokens[2]) &&
               tokens[2].byte == '.' && std::all_of(tokens.begin() + 3, tokens.end(), [&](const Token& token) {
                   return is_byte(token) && token.byte != '.' && token.byte != '/';
               });
    }

    // Whether some step from `first` on can match a "/".
    [[nodiscard]] bool matches_slashes(std::size_t first) const {
        return std::any_of(m_steps.begin() + static_cast<std::ptrdiff_t>(first), m_steps.end(),
                           [this](const Step& step) {
                               switch (step.op) {
                                   case Step::Op::Byte: return step.byte == '/';
                                   case Step::Op::Set: return m_sets[step.index].test('/');
                                   case Step::Op::AnyPrefix:
                                   case Step::Op::AnySuffix:
                                   case Step::Op::AnyDirs: return true;
                                   case Step::Op::Any:
                                   case Step::Op::Star:
                                   case Step::Op::Fork:
                                   case Step::Op::Jump: return false;
                               }
                               return false;
                           });
    }

    struct Step {
        enum class Op : std::uint8_t { Byte, Any, Star, Set, AnyPrefix, AnySuffix, AnyDirs, Fork, Jump };
        Op op;
        unsigned char byte = 0;
        std::uint32_t index = 0;  // Set: of `m_sets`; Fork: of `m_forks`; Jump: the step to go on from
    };

    void emit(const std::vector<Token>& tokens) {
        using Op = Step::Op;
        for (const Token& token : tokens) {
            switch (token.kind) {
                case Token::Kind::Byte: m_steps.push_back({Op::Byte, token.byte}); break;
                case Token::Kind::Any: m_steps.push_back({Op::Any}); break;
                case Token::Kind::ZeroOrMore: m_steps.push_back({Op::Star}); break;
                case Token::Kind::RecursivePrefix: m_steps.push_back({Op::AnyPrefix}); break;
                case Token::Kind::RecursiveSuffix: m_steps.push_back({Op::AnySuffix}); break;
                case Token::Kind::RecursiveZeroOrMore: m_steps.push_back({Op::AnyDirs}); break;
                case Token::Kind::Set:
                    m_steps.push_back({Op::Set, 0, static_cast<std::uint32_t>(m_sets.size())});
                    m_sets.push_back(token.set);
                    break;
                case Token::Kind::Alternates: emit_group(token.alternatives); break;
            }
        }
    }

    // ripgrep leaves out empty alternatives ("data{,.csv}" does not match
    // "data"), and the whole group when all are empty ("a{,}b" matches "ab").
    void emit_group(const std::vector<std::vector<Token>>& alternatives) {
        using Op = Step::Op;
        if (std::all_of(alternatives.begin(), alternatives.end(), [](const auto& a) { return a.empty(); })) return;
        const auto fork = static_cast<std::uint32_t>(m_forks.size());
        m_forks.emplace_back();
        m_steps.push_back({Op::Fork, 0, fork});
        std::vector<std::size_t> jumps;
        for (const auto& alternative : alternatives) {
            if (alternative.empty()) continue;
            m_forks[fork].push_back(static_cast<std::uint32_t>(m_steps.size()));
            emit(alternative);
            jumps.push_back(m_steps.size());
            m_steps.push_back({Op::Jump});
        }
        for (const std::size_t jump : jumps) m_steps[jump].index = static_cast<std::uint32_t>(m_steps.size());
    }

    std::vector<Step> m_steps;
    std::vector<ByteSet> m_sets;
    std::vector<std::vector<std::uint32_t>> m_forks;
    bool m_matches_all = false;
    bool m_name_only = false;
    bool m_needs_file_name = false;
    bool m_by_regex = true;  // see looked_up_as_literal
};

namespace {

// Past this many steps a match remembers the outcome of every (step, path
// position) it tried, so that no position is tried twice: stars that each
// could stop at many places would otherwise try every combination of
// places, exponential in the number of stars.
constexpr std::size_t k_steps_before_memo = 256;

}  // namespace

class GlobMatcher {
public:
    GlobMatcher(const CompiledGlob& glob, std::string_view text) : m_glob(glob), m_text(text) {}

    bool run(std::size_t s, std::size_t t) {
        if (++m_runs <= k_steps_before_memo) return step(s, t);
        const std::size_t columns = m_text.size() + 1;
        if (m_memo.empty()) m_memo.assign((m_glob.m_steps.size() + 1) * columns, 0);
        auto& slot = m_memo[s * columns + t];
        if (slot == 0) slot = step(s, t) ? 2 : 1;
        return slot == 2;
    }

private:
    using Op = CompiledGlob::Step::Op;

    bool step(std::size_t s, std::size_t t) {
        const auto& steps = m_glob.m_steps;
        const std::size_t n = m_text.size();
        for (; s < steps.size(); ++s) {
            const auto& current = steps[s];
            switch (current.op) {
                case Op::Byte:
                    if (t == n || byte(t) != current.byte) return false;
                    ++t;
                    continue;
                case Op::Any:
                    if (t == n || m_text[t] == '/') return false;
                    ++t;
                    continue;
                case Op::Set:
                    if (t == n || !m_glob.m_sets[current.index].test(byte(t))) return false;
                    ++t;
                    continue;
                case Op::Jump: s = current.index - 1; continue;
                case Op::Fork:
                    for (const std::uint32_t alternative : m_glob.m_forks[current.index]) {
                        if (run(alternative, t)) return true;
                    }
                    return false;
                case Op::Star: {
                    const std::size_t end = std::min(m_text.find('/', t), n);
                    if (s + 1 == steps.size()) return end == n;
                    // Only where the literal that follows the star is.
                    const bool literal = steps[s + 1].op == Op::Byte;
                    for (std::size_t u = t; u <= end; ++u) {
                        if (literal && (u == n || byte(u) != steps[s + 1].byte)) continue;
                        if (run(s + 1, u)) return true;
                    }
                    return false;
                }
                case Op::AnyPrefix:
                    if (run(s + 1, t)) return true;
                    return after_slashes(s + 1, t + 1);
                case Op::AnySuffix:
                    if (t == n || m_text[t] != '/') return false;
                    for (std::size_t u = t + 1; u <= n; ++u) {
                        if (u > t + 1 && stops_at(u - 1)) return false;
                        if (s + 1 < steps.size() ? run(s + 1, u) : u == n) return true;
                    }
                    return false;
                case Op::AnyDirs:
                    if (t == n || m_text[t] != '/') return false;
                    return after_slashes(s + 1, t + 1);
            }
        }
        return t == n;
    }

    // Whether step `s` matches right after some "/" at or after `from - 1`
    // that no line feed comes before, from there on, where the glob's "**"
    // parts stop at one.
    bool after_slashes(std::size_t s, std::size_t from) {
        for (std::size_t u = from; u <= m_text.size(); ++u) {
            if (stops_at(u - 1)) return false;
            if (m_text[u - 1] == '/' && run(s, u)) return true;
        }
        return false;
    }

    // Whether a "**" part cannot span the byte at `i`.
    [[nodiscard]] bool stops_at(std::size_t i) const { return m_glob.m_by_regex && m_text[i] == '\n'; }

    [[nodiscard]] unsigned char byte(std::size_t i) const { return static_cast<unsigned char>(m_text[i]); }

    const CompiledGlob& m_glob;
    std::string_view m_text;
    std::size_t m_runs = 0;
    std::vector<std::uint8_t> m_memo;  // per (step, path position): 0 untried, 1 no match, 2 match
};

bool CompiledGlob::matches(std::string_view path) const {
    // A "**" that spans all but the file name (or the whole path) stops at a
    // line feed where the regular expression decides.
    const auto spans = [&](std::string_view part) { return !m_by_regex || part.find('\n') == std::string_view::npos; };
    if (m_matches_all) return spans(path);
    if (m_name_only) {
        const auto slash = path.rfind('/');
        if (slash != std::string_view::npos && !spans(path.substr(0, slash))) return false;
        return GlobMatcher(*this, basename_of(path)).run(1, 0);
    }
    return GlobMatcher(*this, path).run(0, 0);
}

namespace {

// Trailing white space (any Unicode white space, encoded in UTF-8) is dropped
// unless the line ends in an escaped space, which keeps the line whole.
std::string_view trim_trailing_space(std::string_view line) {
    if (line.ends_with("\\ ")) return line;
    static constexpr std::string_view k_wide_spaces[] = {
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
        "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
        "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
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

}  // namespace

bool wildmatch(std::string_view pattern, std::string_view text) {
    const auto glob = CompiledGlob::compile(pattern);
    return glob && glob->matches(text);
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
        // Files written on Windows end their lines with "\r\n". A CR without
        // a LF after it, at the end of the file, stays part of the line.
        if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        line = trim_trailing_space(line);
        if (line.empty()) continue;

        // As ripgrep takes a line apart: a "!" first, then a "/" at the start
        // (which anchors the pattern), then one at the end (which makes it
        // match directories only).
        Pattern pattern;
        if (line.front() == '!') {
            pattern.negated = true;
            line.remove_prefix(1);
        }
        const bool anchored = line.starts_with('/');
        if (anchored) line.remove_prefix(1);
        if (line.ends_with('/')) {
            pattern.dir_only = true;
            line.remove_suffix(1);
        }
        // A pattern without a slash matches at any depth: ripgrep reads it
        // as if "**/" came first, so that what in it may match a slash does
        // so across the path's ("a[!b]c" matches "x/a/c"), and a lone "!"
        // re-includes everything.
        std::string glob(line);
        if (!anchored && line.find('/') == std::string_view::npos && line != "**") glob = "**/" + glob;
        // "dir/**" matches what is inside the directory, not the directory.
        if (glob.ends_with("/**")) glob += "/*";
        if (glob.empty()) continue;
        auto compiled = CompiledGlob::compile(glob);
        if (!compiled) {
            problems.push_back(
                fmt::format("line {}: error parsing glob '{}': {}", line_number, line, compiled.error()));
            continue;
        }
        pattern.glob = std::make_shared<const CompiledGlob>(std::move(*compiled));
        rules.m_patterns.push_back(std::move(pattern));
    }
    return rules;
}

IgnoreMatch IgnoreRules::match(std::string_view path, bool is_dir) const {
    const bool without_file_name = path.ends_with('.');
    for (auto it = m_patterns.rbegin(); it != m_patterns.rend(); ++it) {
        if (it->dir_only && !is_dir) continue;
        if (without_file_name && it->glob->needs_file_name()) continue;
        if (it->glob->matches(path)) return it->negated ? IgnoreMatch::Whitelist : IgnoreMatch::Ignore;
    }
    return IgnoreMatch::None;
}

}  // namespace orbo::sdk::internal::packages
