/*
 * Checks that a count read from the environment falls back to the default for anything but a plain
 * positive number that fits, and that at least one processor is reported.
 */
#include "util/processors.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace orbo::util {
namespace {

TEST(Processors, CountFromTheEnvironment) {
    struct Case {
        const char* value;
        std::size_t expected;
    };
    const Case cases[] = {
        {nullptr, 7}, {"3", 3}, {"0", 7}, {"-2", 7}, {"", 7}, {"4x", 7}, {" 4", 7}, {"18446744073709551616", 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        testing::ScopedEnv env("ORBO_TEST_COUNT", c.value);
        EXPECT_EQ(positive_count_from_env("ORBO_TEST_COUNT", 7), c.expected);
    }
}

TEST(Processors, AtLeastOne) { EXPECT_GE(usable_processors(), 1u); }

}  // namespace
}  // namespace orbo::util
