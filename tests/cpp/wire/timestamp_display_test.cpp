/*
 * Tests format_timestamp, which turns seconds and nanoseconds since 1970 into text such as "Nov
 * 14, 2023 22:13:20 UTC", or "Unknown date" when it rejects the pair. Each test fills an array of
 * Case rows and passes every row to check, which compares the exact text. The rows cover the
 * Gregorian calendar, signed years, the range limits, leap seconds and locale independence.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <limits>

#include "wire/timestamp.hpp"

namespace orbo::wire {
namespace {

// One input pair and the exact string format_timestamp must return for it.
struct Case {
    std::int64_t seconds;
    std::int32_t nanos;
    const char* expected;
};

void check(const Case& c) {
    // Rows are checked in a loop, so the trace labels each failure with its input.
    SCOPED_TRACE(::testing::Message() << c.seconds << "s " << c.nanos << "ns");
    EXPECT_EQ(format_timestamp(c.seconds, c.nanos), c.expected);
}

// Negative seconds count back from the epoch: -86401 lands one second before Dec 31 00:00, which
// is Dec 30. Nanoseconds below one second never change the text, so 999999999 does not round up.
TEST(FormatTimestamp, AroundTheEpoch) {
    const Case cases[] = {
        {0, 0, "Jan 01, 1970 00:00:00 UTC"},
        {60, 0, "Jan 01, 1970 00:01:00 UTC"},
        {86400, 0, "Jan 02, 1970 00:00:00 UTC"},
        {1700000000, 0, "Nov 14, 2023 22:13:20 UTC"},
        {1700000000, 999999999, "Nov 14, 2023 22:13:20 UTC"},
        {-1, 0, "Dec 31, 1969 23:59:59 UTC"},
        {-1, 999999999, "Dec 31, 1969 23:59:59 UTC"},
        {-86400, 0, "Dec 31, 1969 00:00:00 UTC"},
        {-86401, 0, "Dec 30, 1969 23:59:59 UTC"},
    };
    for (const auto& c : cases) check(c);
}

// Leap years follow the Gregorian rule: 2000, 2024 and year 0 have 29 February, while 1900 and
// 2100 do not. Years 0 to 9999 print as four digits, earlier years carry a minus sign and later
// ones a plus sign.
TEST(FormatTimestamp, CalendarEdgesAndLeapYears) {
    const Case cases[] = {
        {951782400, 0, "Feb 29, 2000 00:00:00 UTC"},     {-2203977600, 0, "Feb 28, 1900 00:00:00 UTC"},
        {-2203891200, 0, "Mar 01, 1900 00:00:00 UTC"},  // 1900 has no 29 February
        {1709164800, 0, "Feb 29, 2024 00:00:00 UTC"},    {4107542400, 0, "Mar 01, 2100 00:00:00 UTC"},
        {94694399, 0, "Dec 31, 1972 23:59:59 UTC"},      {-62135596800, 0, "Jan 01, 0001 00:00:00 UTC"},
        {-62167219200, 0, "Jan 01, 0000 00:00:00 UTC"},  {-62162121600, 0, "Feb 29, 0000 00:00:00 UTC"},
        {-62167219201, 0, "Dec 31, -0001 23:59:59 UTC"}, {-62184499200, 0, "Jun 15, -0001 00:00:00 UTC"},
        {-62288352000, 0, "Feb 29, -0004 00:00:00 UTC"}, {-46388678400, 0, "Jan 01, 0500 00:00:00 UTC"},
        {253402300799, 0, "Dec 31, 9999 23:59:59 UTC"},  {253402300800, 0, "Jan 01, +10000 00:00:00 UTC"},
    };
    for (const auto& c : cases) check(c);
}

// Valid years run from -262143 to +262142. One second past either end, and both int64 extremes,
// give "Unknown date".
TEST(FormatTimestamp, RepresentableRangeEndsAtYear262142) {
    constexpr auto k_min = std::numeric_limits<std::int64_t>::min();
    constexpr auto k_max = std::numeric_limits<std::int64_t>::max();
    const Case cases[] = {
        {8210266876799, 0, "Dec 31, +262142 23:59:59 UTC"},
        {8210266876799, 1000000000, "Dec 31, +262142 23:59:60 UTC"},
        {8210266876800, 0, "Unknown date"},
        {-8334601228800, 0, "Jan 01, -262143 00:00:00 UTC"},
        {-8334601228801, 0, "Unknown date"},
        {k_max, 0, "Unknown date"},
        {k_min, 0, "Unknown date"},
    };
    for (const auto& c : cases) check(c);
}

// Nanoseconds must lie in [0, 2000000000). Values of 1000000000 or more are accepted only when the
// seconds end a minute, and then show second 60: 59 and -1 qualify, but 58 and 60 do not. Every
// negative value here fails.
TEST(FormatTimestamp, NanosecondsDecideValidityAndLeapSeconds) {
    constexpr auto k_nanos_max = std::numeric_limits<std::int32_t>::max();
    constexpr auto k_nanos_min = std::numeric_limits<std::int32_t>::min();
    const Case cases[] = {
        {59, 1000000000, "Jan 01, 1970 00:00:60 UTC"},
        {86399, 1999999999, "Jan 01, 1970 23:59:60 UTC"},
        {-1, 1000000000, "Dec 31, 1969 23:59:60 UTC"},
        {58, 1000000000, "Unknown date"},
        {60, 1000000000, "Unknown date"},
        {59, 2000000000, "Unknown date"},
        {0, 2000000000, "Unknown date"},
        {0, k_nanos_max, "Unknown date"},
        {0, -1, "Unknown date"},
        {1700000000, -1, "Unknown date"},
        {0, k_nanos_min, "Unknown date"},
    };
    for (const auto& c : cases) check(c);
}

TEST(FormatTimestamp, MonthNamesIgnoreTheLocale) {
    const char* previous = std::setlocale(LC_ALL, nullptr);
    // setlocale may reuse the buffer it returns, so the name is copied before the loop changes the
    // locale.
    const std::string saved = previous ? previous : "C";
    // Whatever locale exists on the machine; the text must not change.
    for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8", "C.UTF-8"}) {
        // Locales that are not installed are skipped.
        if (std::setlocale(LC_ALL, name) == nullptr) continue;
        SCOPED_TRACE(name);
        EXPECT_EQ(format_timestamp(1700000000, 0), "Nov 14, 2023 22:13:20 UTC");
        // Feb 28, 1900 plus 120 days is Jun 28, because 1900 has no 29 February.
        EXPECT_EQ(format_timestamp(-2203977600 + 86400 * 120, 0), "Jun 28, 1900 00:00:00 UTC");
    }
    // Restores the saved locale so later tests are not affected.
    std::setlocale(LC_ALL, saved.c_str());
    const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The 15th of each month of 2023.
    const std::int64_t first_of_2023 = 1672531200;
    // Days before each month of a non-leap year. Adding 14 reaches the 15th, so for March it is 59
    // + 14 = 73 days after Jan 1.
    const int days_before[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    for (int month = 0; month < 12; ++month) {
        SCOPED_TRACE(months[month]);
        const auto text = format_timestamp(first_of_2023 + (days_before[month] + 14) * 86400LL, 0);
        EXPECT_EQ(text, std::string(months[month]) + " 15, 2023 00:00:00 UTC");
    }
}

}  // namespace
}  // namespace orbo::wire
