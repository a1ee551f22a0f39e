#pragma once
// Ignore files in git's syntax as ripgrep 13 reads it: one pattern a line,
// "#" comments, "!" to re-include, a trailing "/" for directories only, a "/"
// at the start or in the middle to anchor the pattern to the file's
// directory, "*", "?", "[...]" and "**" wildcards, "{a,b}" alternatives (not
// nested, an empty one matching nothing unless all are empty), "\" escapes
// outside sets. Trailing white space (tabs too) is dropped unless the line
// ends in "\ "; a CR is a line end only before a LF; a byte-order mark is
// part of the first line; sets know no "[:name:]" classes and no escapes, may
// match "/", read "[a-e-n]" as the range a-n, and each match one byte of the
// path; "**" is two stars alone, three or more are one star; a line that is
// only "!" re-includes everything; a pattern that ends in a literal "." and
// is not a plain path never matches a name that ends in "."; "**" (and so a
// line that is only "!") never spans a line feed in a path, unless ripgrep
// finds the pattern by a literal lookup (a file name, an extension, the end
// of the path), while "*", "?" and sets match one; reading stops at the first
// line that is not UTF-8.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orbo::sdk::internal::packages {

// A glob made ready for matching (ignore_rules.cpp).
class CompiledGlob;

enum class IgnoreMatch { None, Ignore, Whitelist };

class IgnoreRules {
public:
    // Lines that can never match (an unclosed "[" class or "{" group, a
    // backward range, nested groups, a dangling "\") are left out, and each is
    // described in `problems` as "line N: ...".
    static IgnoreRules parse(std::string_view contents, std::vector<std::string>& problems);

    [[nodiscard]] bool empty() const { return m_patterns.empty(); }

    // The verdict of the last pattern that matches `path`, which is relative to
    // the directory of the ignore file ('/'-separated, no leading '/').
    [[nodiscard]] IgnoreMatch match(std::string_view path, bool is_dir) const;

private:
    struct Pattern {
        std::shared_ptr<const CompiledGlob> glob;
        bool negated = false;
        bool dir_only = false;
    };
    std::vector<Pattern> m_patterns;
};

// Wildcard match with path semantics, as ripgrep matches one glob: "*" and
// "?" never match "/", while a "[...]" set may; "**/" at the start (of the
// glob or of an alternative), "/**" at the end and "/**/" in the middle span
// any number of directories, never across a line feed unless ripgrep finds
// the glob by a literal lookup (see above); "{a,b}" matches either. A glob
// that ripgrep refuses matches nothing. Polynomial in the lengths of pattern
// and text, however many stars the pattern holds.
bool wildmatch(std::string_view pattern, std::string_view text);

}  // namespace orbo::sdk::internal::packages
