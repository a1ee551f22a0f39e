/*
 * Tests the depth limit of the TOML reader. too_deep_at reports the line and column where text
 * first nests past a given bound, counting dotted key parts, headers, inline tables and arrays.
 * parse_toml must refuse keys and headers beyond 1024 levels with that position in its error.
 * Ordinary parse errors and path lookups must keep working as before.
 */
#include "sdk/internal/packages/toml_document.hpp"

#include <gtest/gtest.h>

namespace orbo::sdk::internal::packages {
namespace {

// Depth as the document builds it, judged with a bound of 3 levels: where the
// text first goes deeper, or "-" when it never does.
TEST(TomlDocument, DepthCountsKeyPartsHeadersAndContainers) {
    struct Case {
        const char* name;
        const char* text;
        const char* refused_at;
    };
    // clang-format off
    const Case cases[] = {
        {"dotted key at the bound", "a.b.c = 1\n", "-"},
        {"dotted key past the bound", "a.b.c.d = 1\n", "at line 1, column 7"},
        {"white space around the dots", "a . b .\tc . d = 1\n", "at line 1, column 13"},
        {"quoted parts", "\"a\".\"b.b\".'c'.d = 1\n", "at line 1, column 15"},
        {"dots inside strings", "x = \"a.b.c.d.e\"\ny = 'a.b.c.d'\n", "-"},
        {"an escaped quote stays inside its string", "x = \"a\\\".b.c.d.e\"\n", "-"},
        {"dots inside multi-line strings", "x = \"\"\"\na.b.c.d.e\n\"\"\"\"\ny = '''\na.b.c.d.e'''\n", "-"},
        {"dots inside comments", "# a.b.c.d.e\nx = 1 # a.b.c.d\n", "-"},
        {"numbers and times", "x = 1.5\ny = [1.5, 2.5e3]\nz = 1979-05-27T07:32:00.999Z\n", "-"},
        {"a header sets the depth of its keys", "[a.b]\nc = 1\n", "-"},
        {"a header and a key past the bound", "[a.b]\nc.d = 1\n", "at line 2, column 3"},
        {"a header past the bound", "[a.b.c.d]\n", "at line 1, column 8"},
        {"an array of tables adds its element", "[[a.b]]\nc = 1\n", "at line 2, column 1"},
        {"a later header starts again from the top", "[a.b]\n[c]\nd.e = 1\n", "-"},
        {"inline tables at the bound", "a = {b = {c = 1}}\n", "-"},
        {"inline tables past the bound", "a = {b = {c = {d = 1}}}\n", "at line 1, column 16"},
        {"an array's elements lie below it", "a = [[1]]\n", "-"},
        {"arrays past the bound", "a = [[[1]]]\n", "at line 1, column 8"},
        {"a table in an array", "a = [{b = 1}]\n", "-"},
        {"a table in an array past the bound", "a = [{b = {c = 1}}]\n", "at line 1, column 12"},
        {"a closed container gives its depth back", "a = {b = {c = 1}}\nd = {e = {f = 1}}\n", "-"},
        {"a multi-line array", "a = [\n  [1],\n  [2],\n]\n[b.c]\nd = 1\n", "-"},
        {"text that is no TOML is judged too", "]]]}}} a.b = [[ {{ \"\n", "at line 1, column 17"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // value_or("-") turns "never too deep" into "-", which is the marker the cases use for
        // that outcome.
        EXPECT_EQ(too_deep_at(c.text, 3).value_or("-"), c.refused_at);
    }
}

// A key or header of 100,000 parts (200 KB) exhausted the parser's stack;
// it is now a parse error. Text within the bound parses as before.
TEST(TomlDocument, DeepTextIsAParseError) {
    std::string key = "a";
    // Builds 100,000 parts "a" joined by dots. Part n starts at column 2n - 1, so part 1025, the
    // first past 1024, sits at column 2049.
    for (int i = 1; i < 100'000; ++i) key += ".a";
    const std::string refused = "key or table nests deeper than 1024 levels at line 1, column ";
    EXPECT_EQ(parse_toml(key + " = 1\n").error(), refused + "2049");
    EXPECT_EQ(parse_toml("[" + key + "]\n").error(), refused + "2050");
    EXPECT_EQ(parse_toml("x = 1\n[[" + key + "]]\n").error(),
              "key or table nests deeper than 1024 levels at line 2, column 2051");

    std::string within = "a";
    // Exactly 1024 parts, the bound itself, which must still parse.
    for (int i = 1; i < 1024; ++i) within += ".a";
    EXPECT_TRUE(parse_toml(within + " = 1\n"));
    // An ordinary syntax error keeps its own message and position wording.
    EXPECT_EQ(parse_toml("[project\n").error(),
              "Error while parsing table header: expected ']', saw '\\n' at line 1, column 9");
    auto parsed = parse_toml("[project]\ndependencies = [\"a==1\"]\n");
    ASSERT_TRUE(parsed);
    // at_path reaches into the array by index, showing that a normal document still parses into
    // usable values.
    EXPECT_EQ(parsed->at_path("project.dependencies[0]").value_or(std::string()), "a==1");
}

}  // namespace
}  // namespace orbo::sdk::internal::packages
