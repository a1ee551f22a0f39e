/*
 * Tests how config text is turned into YAML and read back. The first test feeds single texts to
 * render_yaml_value and checks whether each comes out plain, single-quoted, double-quoted or as a
 * literal block. The round-trip test writes each text through YamlWriter, both at the top level
 * and inside a mapping, then reads it back with parse_yaml_mapping and ConfigValue. The last tests
 * check the whole layout of a document, that bad UTF-8 only shows up as an error from finish(),
 * and how yaml::resolve_plain types plain scalars.
 */
#include "sdk/internal/config/yaml_writer.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "sdk/internal/config/config_tree.hpp"
#include "sdk/internal/config/yaml_scalar.hpp"

namespace orbo::sdk::internal::config {
namespace {

TEST(YamlWriter, ScalarStyles) {
    struct Case {
        std::string text;
        // Indent of the key that owns the value: literal block lines are indented two more than
        // this, so 2 gives four spaces and 0 gives two.
        int indent;
        // Each expected string starts with the space that follows the key's colon, and a block
        // starts its header on that same line.
        std::string expected;
    };
    // The three chomping headers follow the trailing line feeds: "|-" for none, "|" for one and
    // "|+" for more. A first line that begins with a space gets the indent indicator "2". Texts
    // with a space or tab next to a line feed, or made only of line feeds, fall back to double
    // quotes.
    const Case cases[] = {
        // Plain wherever YAML allows it.
        {"Research", 2, " Research"},
        {"Personal Account", 2, " Personal Account"},
        {"http://localhost:50051", 2, " http://localhost:50051"},
        {"it's", 2, " it's"},
        {"yes", 2, " yes"},
        {"-x", 2, " -x"},
        {"a#b", 2, " a#b"},
        {"a:b", 2, " a:b"},
        {"é ü 日本", 2, " é ü 日本"},
        {"1_000", 2, " 1_000"},
        // Texts a reader takes for something else: single quotes.
        {"", 2, " ''"},
        {"~", 2, " '~'"},
        {"null", 2, " 'null'"},
        {"Null", 2, " 'Null'"},
        {"NULL", 2, " 'NULL'"},
        {"true", 2, " 'true'"},
        {"False", 2, " 'False'"},
        {"TRUE", 2, " 'TRUE'"},
        {"007", 2, " '007'"},
        {"-007", 2, " '-007'"},
        {"12", 2, " '12'"},
        {"+12", 2, " '+12'"},
        {"0x1F", 2, " '0x1F'"},
        {"0o17", 2, " '0o17'"},
        {"0b101", 2, " '0b101'"},
        {"-0b101", 2, " '-0b101'"},
        {"1e3", 2, " '1e3'"},
        {"1.5", 2, " '1.5'"},
        {".5", 2, " '.5'"},
        {"-.inf", 2, " '-.inf'"},
        {".NaN", 2, " '.NaN'"},
        // Not plain, but single quotes carry them.
        {"a: b", 2, " 'a: b'"},
        {"# x", 2, " '# x'"},
        {"x #y", 2, " 'x #y'"},
        {" lead", 2, " ' lead'"},
        {"trail ", 2, " 'trail '"},
        {"- x", 2, " '- x'"},
        {"-", 2, " '-'"},
        {"? x", 2, " '? x'"},
        {"key:", 2, " 'key:'"},
        {"'quoted'", 2, " '''quoted'''"},
        {"\"q\"", 2, " '\"q\"'"},
        {"[x]", 2, " '[x]'"},
        {"{x}", 2, " '{x}'"},
        {"*x", 2, " '*x'"},
        {"&x", 2, " '&x'"},
        {"!x", 2, " '!x'"},
        {"|", 2, " '|'"},
        {">", 2, " '>'"},
        {"%x", 2, " '%x'"},
        {"@x", 2, " '@x'"},
        {"`x", 2, " '`x'"},
        // Characters only double quotes carry.
        {"a\tb", 2, " \"a\\tb\""},
        {"a\rb", 2, " \"a\\rb\""},
        {std::string("a\0b", 3), 2, " \"a\\0b\""},
        {"\x01\x1b\x7f", 2, " \"\\x01\\e\\x7F\""},
        {"\xC2\x85\xC2\x9F", 2, " \"\\u0085\\u009F\""},
        {"\xE2\x80\xA8\xE2\x80\xA9", 2, " \"\\L\\P\""},
        {"\xEF\xBB\xBFx", 2, " \"\\uFEFFx\""},
        {"\t\"\\", 2, " \"\\t\\\"\\\\\""},
        // Line feeds: a literal block where it holds the text exactly.
        {"multi\nline", 2, " |-\n    multi\n    line"},
        {"multi\nline", 0, " |-\n  multi\n  line"},
        {"a\n", 0, " |\n  a"},
        {"a\n\n", 0, " |+\n  a\n"},
        {"a\n\nb", 0, " |-\n  a\n\n  b"},
        {" lead\nx", 2, " |2-\n     lead\n    x"},
        {"\nx", 0, " |2-\n\n  x"},
        {"x\n  deeper\n", 2, " |\n    x\n      deeper"},
        {"a \nb", 0, " \"a \\nb\""},
        {"a\nb ", 0, " \"a\\nb \""},
        {"a\n\tb", 0, " \"a\\n\\tb\""},
        {"\n", 0, " \"\\n\""},
        {"\n\n", 0, " \"\\n\\n\""},
    };
    for (const auto& c : cases) {
        // Names the failing text in the output, since one loop runs every case.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(render_yaml_value(c.text, c.indent), c.expected);
    }
}

// Every text must read back as itself, at the top level and nested.
TEST(YamlWriter, EveryTextReadsBackUnchanged) {
    // clang-format off
    const std::string texts[] = {
        "true", "", "007", "null", "a: b", "# x", " lead", "multi\nline", "it's", "é", "~", "- x", "yes", "1e3",
        "---", "...", "--- x", "? x", "?x", ":x", "x:", "a,b", "[", "]", "{", "}", "a]", "#", "#x", "x #", "x#",
        "'", "''", "\"", "\\", "\\n", "日本語", "\xF0\x9F\x98\x80", "\xC2\xA0", "\xC2\x85", "\xC2\x80", "\xC2\x9F", "\xEF\xBB\xBF",
        "\xE2\x80\xA8", "\x7f", "\x01", "a\tb", "\tlead", "trail\t", "0", "-0", "+0", ".5", "5.", "1e", "1e-3",
        "0o8", "0x", "0xG", "Infinity", ".inf", "-.INF", "NaN", "nan", "~x", "null x", " ", "  ", "a\n b", "  a\n",
        "\n\na", "a\n\n\n", "a\r\nb", "x\n  indented\nback", "\na", "a\n", "a\n ", " \n", "a\n#b", "a\n- b",
        "a\n---\nb", "a\n...\n", "key: |", "99999999999999999999", "0b", "0b102", "+.5", "1:30", "@", "%",
        "a'b\"c", "  indented\n more\n", "\r", "x\r", "\xF4\x8F\xBF\xBF", "\xEF\xBF\xBE",
    };
    // clang-format on
    for (const auto& text : texts) {
        // PrintToString shows control and non-ASCII bytes as escapes in the trace, so the failing
        // text can be read.
        SCOPED_TRACE(::testing::PrintToString(text));
        YamlWriter writer;
        writer.text("top", text);
        writer.begin_mapping("outer");
        writer.text("inner", text);
        // A null key after the inner text shows that the scalar, block or quoted, ends where it
        // should and does not take in the next line.
        writer.null("after");
        writer.end_mapping();
        // Written after end_mapping, so a bad indent after a nested block would place "last"
        // inside "outer".
        writer.text("last", text);
        const auto written = writer.finish();
        ASSERT_TRUE(written);
        const auto table = parse_yaml_mapping(*written);
        ASSERT_TRUE(table) << table.error().message() << "\n" << *written;
        // Exactly top, outer and last: a text that spills into extra keys or swallows one changes
        // this count.
        ASSERT_EQ(table->size(), 3u) << *written;
        const auto root = ConfigValue::of_table(*table);
        // The value must come back typed as String, so a text such as "true" or "007" that was not
        // quoted would fail here as Bool or Int.
        EXPECT_EQ(root.find("top")->kind, ConfigValue::Kind::String) << *written;
        EXPECT_EQ(root.find("top")->string, text) << *written;
        EXPECT_EQ(root.find("outer")->find("inner")->string, text) << *written;
        EXPECT_EQ(root.find("outer")->find("after")->kind, ConfigValue::Kind::Null) << *written;
        EXPECT_EQ(root.find("last")->string, text) << *written;
    }
}

TEST(YamlWriter, MappingLayout) {
    YamlWriter writer;
    writer.begin_mapping("service");
    writer.text("url", "http://localhost:3000");
    writer.end_mapping();
    writer.begin_mapping("org");
    // A nullopt writes the same null that null() writes, and "007" is quoted because a plain 007
    // reads back as an Int.
    writer.optional_text("id", std::nullopt);
    writer.optional_text("slug", std::string("007"));
    writer.end_mapping();
    writer.null("space");
    EXPECT_EQ(*writer.finish(),
              "service:\n  url: http://localhost:3000\norg:\n  id: null\n  slug: '007'\nspace: null\n");
}

// The bad-byte calls themselves report nothing; finish() returns the error, with the same message
// whether the bad byte sits in a key or in a value.
TEST(YamlWriter, TextThatIsNotUtf8IsAnError) {
    const std::function<void(YamlWriter&)> writes[] = {
        [](YamlWriter& w) { w.text("name", "bad \xFF byte"); },
        [](YamlWriter& w) { w.text("bad \xFF key", "value"); },
        [](YamlWriter& w) { w.null("bad \xFF key"); },
        [](YamlWriter& w) {
            // A mapping key is checked as well, so the whole nested block is refused.
            w.begin_mapping("bad \xC3 key");
            w.text("inner", "value");
            w.end_mapping();
        },
    };
    for (std::size_t i = 0; i < std::size(writes); ++i) {
        SCOPED_TRACE(i);
        YamlWriter writer;
        writes[i](writer);
        const auto written = writer.finish();
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().message(), "a text to be written is not valid UTF-8");
    }
    // Quoting alone never stops on a broken byte either.
    EXPECT_EQ(render_yaml_value("a\xFF"
                                "b",
                                0),
              " \"a\\uFFFDb\"");
}

TEST(YamlScalar, PlainResolutionAndNumberText) {
    using yaml::PlainKind;
    // The as_text column is compared only for Int, Float and Bool; Null and String rows check the
    // kind alone.
    struct Case {
        const char* text;
        PlainKind kind;
        const char* as_text;  // what a text entry makes of it
    };
    // Integers run through int64 exactly: the largest one is still Int, one more becomes Float.
    // Leading zeros stay decimal, so "007" is 7, while "0x1F" is 31 and "0o17" is 15. "0b1" and
    // "yes" stay strings, yet the writer above quotes "0b101".
    const Case cases[] = {
        {"", PlainKind::Null, ""},
        {"~", PlainKind::Null, ""},
        {"true", PlainKind::Bool, "true"},
        {"FALSE", PlainKind::Bool, "false"},
        {"yes", PlainKind::String, "yes"},
        {"007", PlainKind::Int, "7"},
        {"-12", PlainKind::Int, "-12"},
        {"+12", PlainKind::Int, "12"},
        {"0x1F", PlainKind::Int, "31"},
        {"0o17", PlainKind::Int, "15"},
        {"0b1", PlainKind::String, "0b1"},
        {"1.0", PlainKind::Float, "1"},
        {"1.5", PlainKind::Float, "1.5"},
        {"1e3", PlainKind::Float, "1000"},
        {"1e-4", PlainKind::Float, "0.0001"},
        {".5", PlainKind::Float, "0.5"},
        {"5.", PlainKind::Float, "5"},
        {"-.inf", PlainKind::Float, "-inf"},
        {".NaN", PlainKind::Float, "NaN"},
        {"1e", PlainKind::String, "1e"},
        {"9223372036854775807", PlainKind::Int, "9223372036854775807"},
        {"-9223372036854775808", PlainKind::Int, "-9223372036854775808"},
        {"9223372036854775808", PlainKind::Float, "9223372036854775808"},
        {"99999999999999999999", PlainKind::Float, "100000000000000000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto plain = yaml::resolve_plain(c.text);
        EXPECT_EQ(plain.kind, c.kind);
        switch (plain.kind) {
            case PlainKind::Int: EXPECT_EQ(std::to_string(plain.integer), c.as_text); break;
            // number_text gives whole floats with no fraction: "1.0" prints as 1 and 1e20 as all
            // its digits.
            case PlainKind::Float: EXPECT_EQ(yaml::number_text(plain.floating), c.as_text); break;
            // as_text is wrapped in std::string so that EXPECT_EQ compares the characters and not
            // two pointers.
            case PlainKind::Bool: EXPECT_EQ(plain.boolean ? "true" : "false", std::string(c.as_text)); break;
            default: break;
        }
    }
}

}  // namespace
}  // namespace orbo::sdk::internal::config
