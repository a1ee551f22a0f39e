#include "sdk/internal/packages/ignore_rules.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace orbo::sdk::internal::packages {
namespace {

TEST(Wildmatch, GitPathSemantics) {
    struct Case {
        const char* pattern;
        const char* text;
        bool matches;
    };
    const Case cases[] = {
        {"foo", "foo", true},
        {"foo", "bar", false},
        {"???", "foo", true},
        {"??", "foo", false},
        {"*", "foo", true},
        {"f*", "foo", true},
        {"*f", "foo", false},
        {"*foo*", "foo", true},
        {"*ob*a*r*", "foobar", true},
        {"*ab", "aaaaaaabababab", true},
        {"foo\\*", "foo*", true},
        {"foo\\*bar", "foobar", false},
        {"f\\\\oo", "f\\oo", true},
        {"\\", "\\", false},
        {"*[al]?", "ball", true},
        {"[ten]", "ten", false},
        {"**[!te]", "ten", true},
        {"**[!ten]", "ten", false},
        {"t[a-g]n", "ten", true},
        {"t[!a-g]n", "ten", false},
        {"t[!a-g]n", "ton", true},
        {"t[^a-g]n", "ton", true},
        {"a[]]b", "a]b", true},
        {"a[]-]b", "a-b", true},
        {"a[]-]b", "a]b", true},
        {"a[]-]b", "aab", false},
        {"a[]a-]b", "aab", true},
        {"]", "]", true},
        {"[!]-]", "]", false},
        {"[!]-]", "a", true},
        {"a[c-c]st", "acrt", false},
        {"a[c-c]rt", "acrt", true},
        {"[", "[", false},
        {"a[", "a[", false},
        // In a set "[" and "\\" are plain characters: no named classes, no escapes.
        {"[[:alpha:]]", "a", false},
        {"[[:alpha:]]", "a]", true},
        {"[[:alpha:]]", "[]", true},
        {"[[:digit:]]", "5", false},
        {"x[\\]]y", "x]y", false},
        {"x[\\]]y", "x\\]y", true},
        {"q[\\a]", "q\\", true},
        {"q[\\a]", "qa", true},
        {"[!\\]2", "\\2", false},
        {"[!\\]2", "a2", true},
        {"[\\-z]", "]", true},
        {"[\\-z]", "-", false},
        {"n[a[]b", "n[b", true},
        // A "-" after a range extends it from the range's start.
        {"[a-e-n]", "f", true},
        {"[a-e-n]", "n", true},
        {"[a-e-n]", "-", false},
        {"[a-e-n]", "o", false},
        {"[a-e-b]", "c", false},
        {"[!a-e-n]", "m", false},
        {"[a-c-]", "-", true},
        {"[--a]", "]", true},
        {"[+--a]", "]", false},
        {"[+--a]", "a", true},
        {"[+--a]", ",", true},
        // Stars and "?" stop at a slash; "**" between slashes and, as ripgrep
        // reads them, sets cross it.
        {"foo*bar", "foo/baz/bar", false},
        {"foo**bar", "foo/baz/bar", false},
        {"foo**bar", "foobazbar", true},
        {"foo?bar", "foo/bar", false},
        {"foo[/]bar", "foo/bar", true},
        {"foo[^a-z]bar", "foo/bar", true},
        {"foo[!/]bar", "foo/bar", false},
        {"f[^eiu][^eiu][^eiu][^eiu][^eiu]r", "foo/bar", true},
        {"f[^eiu][^eiu][^eiu][^eiu][^eiu]r", "foo-bar", true},
        {"a*[/]*b", "ax/yb", true},
        {"a*[/]*b", "ax/y/b", false},
        // The second star meets a slash, yet the first may still end at it.
        {"g*[!z]*[k]", "gh/ik", true},
        {"g*[!z]*[k]", "gh/i/k", false},
        {"a*", "a/b", false},
        {"*/b", "a/b", true},
        {"*/b", "a/x/b", false},
        {"foo/**/bar", "foo/baz/bar", true},
        {"foo/**/**/bar", "foo/baz/bar", true},
        {"foo/**/bar", "foo/b/a/z/bar", true},
        {"foo/**/bar", "foo/bar", true},
        {"foo/**/**/bar", "foo/bar", true},
        {"**/foo", "foo", true},
        {"**/foo", "XXX/foo", true},
        {"**/foo", "bar/baz/foo", true},
        {"*/foo", "bar/baz/foo", false},
        {"**/bar*", "foo/bar/baz", false},
        {"**/bar/*", "deep/foo/bar/baz", true},
        {"**/bar/*", "deep/foo/bar/baz/", false},
        {"**/bar/**", "deep/foo/bar/baz/", true},
        {"**/bar/*", "deep/foo/bar", false},
        {"**/bar/**", "deep/foo/bar/", true},
        {"**/bar**", "foo/bar/baz", false},
        {"*/bar/**", "foo/bar/baz/x", true},
        {"*/bar/**", "deep/foo/bar/baz/x", false},
        {"**/bar/*/*", "deep/foo/bar/baz/x", true},
        {"abc/**", "abc/x/y", true},
        {"abc/**", "abc", false},
        {"**", "a/b/c", true},
        {"*.{log,tmp}", "a.log", true},
        {"*.{log,tmp}", "a.tmp", true},
        {"*.{log,tmp}", "a.txt", false},
        // An empty alternative matches nothing, unless all of them are empty.
        {"*.{,log}", "a.", false},
        {"*.{,log}", "a.log", true},
        {"data{,.csv}", "data", false},
        {"data{,.csv}", "data.csv", true},
        {"a{,b}c", "ac", false},
        {"a{,b}c", "abc", true},
        {"a{b,}c", "ac", false},
        {"a{,}b", "ab", true},
        {"a{}b", "ab", true},
        {"{a*,*b}x", "zbx", true},
        {"{a*,*b}x", "z/bx", false},
        {"{a\\,b,c}", "a,b", true},
        {"{a\\,b,c}", "b", false},
        {"[{]x[}]", "{x}", true},
        {"p,q", "p,q", true},
        {"p}", "p", true},
        {"p}", "p}", false},
        {"b}}c", "bc", true},
        {"p\\}", "p}", true},
        {"{src,lib}/**/*.o", "lib/a/b.o", true},
        // A glob that ripgrep refuses matches nothing.
        {"x{y", "x{y", false},
        {"a{b,{c}}", "ac", false},
        // Stars as ripgrep counts them: "**" is two stars alone, at the start
        // of the glob or of an alternative or after a "/", and before a "/" or
        // the end (or the end of an alternative); three stars or more are one,
        // and a "}" between two stars keeps them apart.
        {"***/x", "a/x", true},
        {"***/x", "x", false},
        {"***/x", "a/b/x", false},
        {"a/***", "a/b/c", false},
        {"*}*/**/*", "a/x", true},
        {"*}*/**/*", "x", false},
        {"{**}/**/*", "a/x", true},
        {"{**}/**/*", "x", false},
        {"}**/x", "a/x", true},
        {"}**/x", "x", false},
        {"a/{**/b,c}", "a/b", true},
        {"a/{**/b,c}", "a/x/b", true},
        {"a/{**/b,c}", "axx/b", false},
        {"d/{x/**,y}z", "d/x/q/z", true},
        {"d/{x/**,y}z", "d/yz", true},
        // An escaped comma before "**" in a group still counts as its start.
        {"{a\\,**}", "a/b", true},
        {"{a\\,**}", "a,", false},
        // An alternative that can match nothing lets the star before it take
        // all that is left.
        {"*{,}", "a", true},
        {"a*{b,*}", "a", true},
        {"a*{b,*}", "b", false},
        // A range runs from character to character; a set matches one byte.
        {"[a-\xC3\xA9-z]", "m", true},
        {"[a-\xC3\xA9-z]", "\xC3\xA9", false},
        {"[\xC3\xA9]", "\xC3\xA9", false},
        {"[\xC3\xA9][\xC3\xA9]", "\xC3\xA9", true},
        {"[\xC3\xA9-\xC3\xBC]", "\xC3\xB6", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
        EXPECT_EQ(wildmatch(c.pattern, c.text), c.matches);
    }
}

// Each star of a pattern can stop at any place of a long name; trying every
// combination of places took hours for a handful of stars.
TEST(Wildmatch, ManyStarsAgainstALongNameAnswerAtOnce) {
    const std::string name = std::string(202, 'a');
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(wildmatch("*a*a*a*a*ab", name));
    EXPECT_FALSE(wildmatch("*a*a*a*a*ab", name + "/c"));
    EXPECT_FALSE(wildmatch("**/*a*a*a*a*ab", "d/" + name));
    EXPECT_FALSE(wildmatch("{*a*a*a*a*ab,*a*a*a*a*ac}", name));
    EXPECT_TRUE(wildmatch("*a*a*a*a*a*a*a*a*a*a*ab", name + "b"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
}

TEST(IgnoreRules, LinesAndVerdicts) {
    struct Probe {
        const char* path;
        bool is_dir;
        IgnoreMatch expected;
    };
    struct Case {
        const char* contents;
        std::vector<Probe> probes;
    };
    using enum IgnoreMatch;
    const Case cases[] = {
        {"*.log\n!keep.log\n",
         {{"a.log", false, Ignore},
          {"d/e/a.log", false, Ignore},
          {"keep.log", false, Whitelist},
          {"d/keep.log", false, Whitelist},
          {"a.txt", false, None}}},
        // The last matching line decides.
        {"!keep.log\n*.log\n", {{"keep.log", false, Ignore}}},
        {"/build\n", {{"build", true, Ignore}, {"build", false, Ignore}, {"sub/build", true, None}}},
        {"docs/\n", {{"docs", true, Ignore}, {"docs", false, None}, {"a/docs", true, Ignore}}},
        {"a/b\n", {{"a/b", false, Ignore}, {"x/a/b", false, None}}},
        {"*.bak/\n", {{"x.bak", true, Ignore}, {"x.bak", false, None}, {"d/x.bak", true, Ignore}}},
        {"a/**/z\n", {{"a/z", false, Ignore}, {"a/b/c/z", false, Ignore}, {"b/a/z", false, None}}},
        {"# comment\n\\#hash\n\\!bang\n",
         {{"# comment", false, None}, {"#hash", false, Ignore}, {"!bang", false, Ignore}}},
        {"trailing   \n", {{"trailing", false, Ignore}, {"trailing   ", false, None}}},
        {"sp\\ \n", {{"sp ", false, Ignore}, {"sp", false, None}}},
        // Any trailing white space goes, unless the line ends in an escaped space.
        {"tab\t\nmix \t \nvt\v\nnbsp\xC2\xA0\nideo\xE3\x80\x80\n\tlead\n",
         {{"tab", false, Ignore},
          {"tab\t", false, None},
          {"mix", false, Ignore},
          {"vt", false, Ignore},
          {"nbsp", false, Ignore},
          {"nbsp\xC2\xA0", false, None},
          {"ideo", false, Ignore},
          {"\tlead", false, Ignore},
          {"lead", false, None}}},
        {"a\\\\ \nb\\ \\ \n", {{"a\\ ", false, Ignore}, {"a\\", false, None}, {"b  ", false, Ignore}}},
        // A byte-order mark is part of the first pattern.
        {"\xEF\xBB\xBF"
         "bom\r\nnext\r\n",
         {{"bom", false, None},
          {"\xEF\xBB\xBF"
           "bom",
           false, Ignore},
          {"next", false, Ignore}}},
        {"\n   \n/\n!/\n", {{"x", false, None}, {"x", true, None}}},
        // A lone "!" is "!**/": it re-includes everything.
        {"*\n!\n", {{"x", false, Whitelist}, {"d/x", true, Whitelist}, {".x", false, Whitelist}}},
        {"*\n! \t\n", {{"x", false, Whitelist}}},
        {"*.{log,tmp}\n", {{"a.log", false, Ignore}, {"d/a.tmp", false, Ignore}, {"a.txt", false, None}}},
        // Without a slash a pattern matches at any depth, and its sets may
        // match slashes of the path on the way.
        {"a[!b]c\n",
         {{"a/c", false, Ignore},
          {"x/a/c", false, Ignore},
          {"x/axc", false, Ignore},
          {"xa/c", false, None},
          {"abc", false, None}}},
        {"x[/]y\n", {{"x/y", false, Ignore}, {"d/x/y", false, None}}},
        // A pattern that ends in a literal "." and is not a plain path (nor
        // "**/" and a plain path with a "/") never matches a name that ends
        // in "."; those others do, and so do the patterns that end otherwise.
        {"*.\na.\n**/a.\n[abc].\n*a.\na\\.\na{,}.\n}.\n",
         {{"a.", false, None}, {"a.", true, None}, {"d/a.", false, None}, {"a..", false, None}, {"b.", false, None}}},
        {"d/*.\nx/**/a.\n!*.\n", {{"d/a.", false, None}, {"x/a.", false, None}, {"x/y/a.", false, None}}},
        {"*\n!*.\n", {{"a.", false, Ignore}, {"a.b", false, Ignore}}},
        {"/a.\nd/a.\n**/e/a.\n", {{"a.", false, Ignore}, {"d/a.", false, Ignore}, {"x/e/a.", false, Ignore}}},
        {"a?\nb[.]\nc.*\n{d.,e}\nf.{,}\n*.g.\n",
         {{"a.", false, Ignore},
          {"b.", false, Ignore},
          {"c.", false, Ignore},
          {"d.", false, Ignore},
          {"f.", false, Ignore},
          {"x.g.", false, None},
          {"x.g", false, None}}},
        // A CR ends a line only before a LF: at the end of the file it is part
        // of the line, and is dropped as trailing white space there.
        {"x\r", {{"x", false, Ignore}}},
        {"a\\ \r\nb\n", {{"a ", false, Ignore}, {"b", false, Ignore}}},
        // Reading stops at the first line that is not UTF-8.
        {"*.txt\n\xFF\n*.log\n", {{"a.txt", false, Ignore}, {"a.log", false, None}}},
        {"# \xC3\n*.txt\n", {{"a.txt", false, None}}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> problems;
        const IgnoreRules rules = IgnoreRules::parse(c.contents, problems);
        EXPECT_TRUE(problems.empty());
        for (const auto& probe : c.probes) {
            SCOPED_TRACE(std::string(c.contents) + " | " + probe.path + (probe.is_dir ? "/" : ""));
            EXPECT_EQ(rules.match(probe.path, probe.is_dir), probe.expected);
        }
    }
}

TEST(IgnoreRules, UnsoundGlobsAreReported) {
    std::vector<std::string> problems;
    const IgnoreRules rules = IgnoreRules::parse(
        "ok\na[\n[]\n[!]\n[[:alpha:]\nfine[]]\nend\\\ntab\\\t\nspaces\\  \n[\\]\nq[\\\n"
        "[c-a]\nx[c-a-z]\n[c-a\nq[b-\\]\n[x\xC3\xA9-a]\n[a-\xC3\xA9]\n",
        problems);
    const std::vector<std::string> expected{
        "line 2: error parsing glob 'a[': unclosed character class; missing ']'",
        "line 3: error parsing glob '[]': unclosed character class; missing ']'",
        "line 4: error parsing glob '[!]': unclosed character class; missing ']'",
        "line 7: error parsing glob 'end\\': dangling '\\'",
        "line 8: error parsing glob 'tab\\': dangling '\\'",
        "line 9: error parsing glob 'spaces\\': dangling '\\'",
        "line 11: error parsing glob 'q[\\': unclosed character class; missing ']'",
        "line 12: error parsing glob '[c-a]': invalid range; 'c' > 'a'",
        "line 13: error parsing glob 'x[c-a-z]': invalid range; 'c' > 'a'",
        "line 14: error parsing glob '[c-a': invalid range; 'c' > 'a'",
        "line 15: error parsing glob 'q[b-\\]': invalid range; 'b' > '\\'",
        "line 16: error parsing glob '[x\xC3\xA9-a]': invalid range; '\xC3\xA9' > 'a'",
    };
    EXPECT_EQ(problems, expected);
    EXPECT_EQ(rules.match("ok", false), IgnoreMatch::Ignore);
    EXPECT_EQ(rules.match("fine]", false), IgnoreMatch::Ignore);
    // "[[:alpha:]" is the set of "[", ":", "a", "l", "p" and "h".
    EXPECT_EQ(rules.match(":", false), IgnoreMatch::Ignore);
    EXPECT_EQ(rules.match("\\", false), IgnoreMatch::Ignore);
}

// An escaped space and a CR that ends the file: the CR is trailing white
// space, so the escape is left dangling and the line names nothing.
TEST(IgnoreRules, ALastLineKeepsItsCr) {
    std::vector<std::string> problems;
    const IgnoreRules rules = IgnoreRules::parse("b\\ \r\na\\ \r", problems);
    EXPECT_EQ(problems, std::vector<std::string>{"line 2: error parsing glob 'a\\': dangling '\\'"});
    EXPECT_EQ(rules.match("a ", false), IgnoreMatch::None);
    EXPECT_EQ(rules.match("a", false), IgnoreMatch::None);
    EXPECT_EQ(rules.match("b ", false), IgnoreMatch::Ignore);
}

TEST(IgnoreRules, UnsoundGroupsAreReported) {
    std::vector<std::string> problems;
    const IgnoreRules rules = IgnoreRules::parse("x{y\n*.{l{o,x}g,tmp}\na}\n\\{a,b\\}\n", problems);
    const std::vector<std::string> expected{
        "line 1: error parsing glob 'x{y': unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)",
        "line 2: error parsing glob '*.{l{o,x}g,tmp}': nested alternate groups are not allowed",
    };
    EXPECT_EQ(problems, expected);
    EXPECT_EQ(rules.match("x{y", false), IgnoreMatch::None);
    EXPECT_EQ(rules.match("a.tmp", false), IgnoreMatch::None);
    // A "}" that closes no group is dropped.
    EXPECT_EQ(rules.match("a}", false), IgnoreMatch::None);
    EXPECT_EQ(rules.match("a", false), IgnoreMatch::Ignore);
    EXPECT_EQ(rules.match("{a,b}", false), IgnoreMatch::Ignore);
}

}  // namespace
}  // namespace orbo::sdk::internal::packages
