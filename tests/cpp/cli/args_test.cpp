/*
 * Tests the argument parser: the jaro similarity score and the similar() suggestions built on it,
 * the error text when a required subcommand is missing, how parsed matches store values by id, and
 * which rule takes each token. The outcome helper sums up a parse result in one line, so a table
 * of token lists can be checked against expected strings.
 */
#include "cli/args.hpp"

#include <gtest/gtest.h>

#include "cli/args_text.hpp"

namespace orbo::cli::args {
namespace {

TEST(Args, JaroSimilarity) {
    struct Case {
        std::string_view a;
        std::string_view b;
        double expected;
    };
    // Jaro is (m/|a| + m/|b| + (m - t)/m) / 3 for m matched characters and t transpositions.
    // martha/marhta has m = 6 and t = 1, giving (1 + 1 + 5/6) / 3 = 0.944444. dixon/dicksonx has m
    // = 4 and t = 0, giving (4/5 + 4/8 + 1) / 3 = 0.766667. Two empty strings count as identical.
    const Case cases[] = {
        {"", "", 1.0},
        {"", "a", 0.0},
        {"spaces", "spaces", 1.0},
        {"martha", "marhta", 0.944444},
        {"dixon", "dicksonx", 0.766667},
        {"abc", "xyz", 0.0},
        {"日本", "日本語", 0.888889},  // compared by character, not by byte
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
        EXPECT_NEAR(jaro(c.a, c.b), c.expected, 1e-6);
    }
}

TEST(Args, SimilarKeepsCloseCandidatesMostSimilarLast) {
    // Only names close enough to the input are kept, listed from least to most similar, so
    // init-dev, the closer match to init-de, comes last.
    const std::vector<std::string> names{"init", "init-dev", "run", "examples"};
    EXPECT_EQ(similar("init-de", names), (std::vector<std::string>{"init", "init-dev"}));
    // rnu against run matches only the r, because the match window for length 3 is 0. Its score,
    // (1/3 + 1/3 + 1) / 3 = 0.556, is too low to be kept.
    EXPECT_EQ(similar("rnu", names), (std::vector<std::string>{}));
    EXPECT_EQ(similar("exampel", names), (std::vector<std::string>{"examples"}));
}

// A required subcommand missing after other arguments (no grammar of the tool
// reaches this: its commands with subcommands take no options of their own).
TEST(Args, MissingSubcommandAfterOtherArguments) {
    const Command root{.name = "tool",
                       .subcommand_required = true,
                       .args = {Arg{.id = "level", .long_name = "level", .value_name = "LEVEL"}},
                       .subcommands = {Command{.name = "go"}, Command{.name = "hidden", .hidden = true}}};
    const std::vector<std::string> argv{"tool", "--level", "3"};
    const auto parsed = parse(root, argv, {});
    ASSERT_FALSE(parsed.has_value());
    // The hidden subcommand is left out of the listed names, and help is added to them.
    EXPECT_EQ(parsed.error().text,
              "error: 'tool' requires a subcommand but one was not provided\n"
              "  [subcommands: go, help]\n"
              "\n"
              "Usage: tool [OPTIONS] <COMMAND>\n"
              "\n"
              "For more information, try '--help'.\n");
}

// The positional files collects both tokens. mode was not given, so it takes its default, and that
// entry is stored after the ones set on the command line.
TEST(Args, MatchesKeepValuesByIdWithDefaultsLast) {
    const Command root{.name = "tool",
                       .args = {Arg{.id = "mode", .long_name = "mode", .value_name = "MODE", .default_value = "fast"},
                                Arg{.id = "files", .value_name = "FILE", .multiple = true}}};
    const std::vector<std::string> argv{"tool", "a", "b"};
    const auto parsed = parse(root, argv, {});
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
    EXPECT_EQ(parsed->values("files"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(parsed->value("mode"), "fast");
    ASSERT_EQ(parsed->entries.size(), 2u);
    EXPECT_TRUE(parsed->entries[1].from_default);
    EXPECT_EQ(parsed->value("absent"), std::nullopt);
}

// What a parse gives, in one line: "id=[v][w] ..." plus "> sub" for a chosen
// subcommand, or the exit's status and first line.
std::string outcome(const Command& root, std::vector<std::string> tokens) {
    // parse expects the program name first, so "tool" is put in front of the tokens.
    tokens.insert(tokens.begin(), "tool");
    const auto parsed = parse(root, tokens, {});
    if (!parsed) {
        const std::string& text = parsed.error().text;
        // Only the first line of an exit's text is kept, enough to tell the errors apart in the
        // table.
        return "exit " + std::to_string(parsed.error().status) + ": " + text.substr(0, text.find('\n'));
    }
    std::string line;
    for (const auto& entry : parsed->entries) {
        // Entries are written in stored order with each value bracketed. So "first=[p] rest=[q][r]
        // opt=[v]" shows rest gaining r after opt was set.
        line += (line.empty() ? "" : " ") + entry.id + "=";
        for (const auto& value : entry.values) line += "[" + value + "]";
    }
    if (!parsed->subcommand.empty()) line += " > " + parsed->subcommand;
    return line;
}

// Which rule takes a token depends on what waits for it: an option's value, a
// positional that takes hyphen-led values, one that takes several, or none.
TEST(Args, EachTokenGoesToTheRuleThatWaitsForIt) {
    const Command root{.name = "tool",
                       .args = {Arg{.id = "opt", .long_name = "opt", .value_name = "V"},
                                Arg{.id = "hy", .long_name = "hy", .value_name = "H", .allow_hyphen_values = true},
                                Arg{.id = "first", .value_name = "FIRST", .allow_hyphen_values = true},
                                Arg{.id = "rest", .value_name = "REST", .multiple = true}},
                       .subcommands = {Command{.name = "sub"}}};
    struct Case {
        std::vector<std::string> tokens;
        std::string expected;
    };
    // Once first holds p, rest takes the later words, including sub, but not hyphen-led tokens. An
    // option's value may start with a hyphen, except -h or --, which leave --opt without a value.
    const Case cases[] = {
        {{"--hy", "--opt"}, "hy=[--opt]"},
        {{"--hy", "-h"}, "hy=[-h]"},
        {{"--opt", "--unknown"}, "opt=[--unknown]"},
        {{"--opt", "-z"}, "opt=[-z]"},
        {{"--opt", "-h"}, "exit 2: error: a value is required for '--opt <V>' but none was supplied"},
        {{"--opt", "--"}, "exit 2: error: a value is required for '--opt <V>' but none was supplied"},
        {{"--opt", "sub"}, "opt=[sub]"},
        {{"--opt=v", "--opt", "w"}, "exit 2: error: the argument '--opt <V>' cannot be used multiple times"},
        {{"--unknown"}, "first=[--unknown]"},
        {{"-zq"}, "first=[-zq]"},
        {{"p", "--unknown"}, "exit 2: error: unexpected argument '--unknown' found"},
        {{"p", "-z"}, "exit 2: error: unexpected argument '-z' found"},
        {{"p", "q", "sub"}, "first=[p] rest=[q][sub]"},
        {{"p", "q", "--opt", "v", "r"}, "first=[p] rest=[q][r] opt=[v]"},
        {{"sub"}, " > sub"},
        {{"--", "-h", "sub"}, "first=[-h] rest=[sub]"},
        {{"--help=1"}, "exit 2: error: unexpected value '1' for '--help' found; no more were expected"},
        {{"--help"}, "exit 0: Usage: tool [OPTIONS] [FIRST] [REST]... [COMMAND]"},
    };
    for (const auto& c : cases) {
        std::string trace;
        for (const auto& token : c.tokens) trace += token + " ";
        SCOPED_TRACE(trace);
        EXPECT_EQ(outcome(root, c.tokens), c.expected);
    }
}

}  // namespace
}  // namespace orbo::cli::args
