/*
 * Checks process_dependencies, which turns "name==version" strings into a DependencyMap ordered by
 * key. On refusal it returns InvalidDependency naming the first bad entry, after logging an error
 * and a hint under the packages target. Accepted lists must log nothing at that target.
 */
#include "sdk/internal/packages/dependencies.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace orbo::sdk::internal::packages {
namespace {

using testing::LogCapture;
using testing::LogRecord;

constexpr const char* k_target = "orbo_sdk::internal::packages";
// Hint logged when an entry holds no "==" at all, as with "numpy>=1.0" or the empty string.
const std::string k_exact_hint = "Dependencies must use exact versions with '==' (e.g., 'numpy==1.23.0')";
// Hint logged when "==" is present but the entry does not split into exactly one non-empty name
// and one non-empty version.
const std::string k_format_hint = "Must be in format 'package==version'";

TEST(ProcessDependencies, AcceptedLists) {
    struct Case {
        std::vector<std::string> dependencies;
        DependencyMap expected;
    };
    // Splitting happens at "==" with no trimming. "numpy===1.0" keeps "=1.0" as its version,
    // spaces stay in both halves, a repeated name keeps its last version, and an empty list gives
    // an empty map.
    const Case cases[] = {
        {{"numpy==1.23.0", "pandas==2.0.0"}, {{"numpy", "1.23.0"}, {"pandas", "2.0.0"}}},
        {{"numpy===1.0"}, {{"numpy", "=1.0"}}},
        {{" numpy == 1.0 "}, {{" numpy ", " 1.0 "}}},
        {{"a==1", "a==2"}, {{"a", "2"}}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.dependencies));
        LogCapture logs;
        const auto map = process_dependencies(c.dependencies);
        ASSERT_TRUE(map);
        EXPECT_EQ(*map, c.expected);
        EXPECT_TRUE(logs.of(k_target).empty());
    }
}

// In byte order "A" sorts before "a" and "z", so "Abc" comes first.
TEST(ProcessDependencies, KeysComeInByteOrder) {
    const std::vector<std::string> dependencies{"zlib==1", "Abc==2", "abc==3"};
    const auto map = process_dependencies(dependencies);
    ASSERT_TRUE(map);
    std::vector<std::string> keys;
    for (const auto& entry : *map) keys.push_back(entry.first);
    EXPECT_EQ(keys, (std::vector<std::string>{"Abc", "abc", "zlib"}));
}

TEST(ProcessDependencies, RefusedEntries) {
    struct Case {
        std::vector<std::string> dependencies;
        std::string refused;
        std::string hint;
    };
    // The last case shows that checking stops at the first bad entry: "numpy" is reported and the
    // later "==" is never logged.
    const Case cases[] = {
        {{"numpy>=1.0"}, "numpy>=1.0", k_exact_hint},
        {{""}, "", k_exact_hint},
        {{"numpy==1.0==2"}, "numpy==1.0==2", k_format_hint},
        {{"==1.0"}, "==1.0", k_format_hint},
        {{"numpy=="}, "numpy==", k_format_hint},
        {{"=="}, "==", k_format_hint},
        {{"ok==1", "numpy", "=="}, "numpy", k_exact_hint},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.dependencies));
        LogCapture logs;
        const auto map = process_dependencies(c.dependencies);
        ASSERT_FALSE(map);
        EXPECT_EQ(map.error(), InvalidDependency{c.refused});
        // Only the first refused entry is logged.
        const std::vector<LogRecord> records{{"ERROR", k_target, "Invalid dependency format: '" + c.refused + "'"},
                                             {"WARN", k_target, c.hint}};
        EXPECT_EQ(logs.of(k_target), records);
    }
}

}  // namespace
}  // namespace orbo::sdk::internal::packages
