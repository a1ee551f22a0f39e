/*
 * Checks rfc3339_text on Timestamp values built from seconds and nanoseconds, with each row giving
 * the exact expected text.
 */
#include "wire/timestamp.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace orbo::wire {
namespace {

TEST(Timestamp, Rfc3339Text) {
    // The int64 extremes must still print, with signed twelve-digit years.
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    // Adding min and -1 would pass below min, so the expected text stays at min with no fraction.
    // Adding max and 1000000000 stays at max with .999999999.
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    struct Case {
        std::int64_t seconds;
        std::int32_t nanos;
        const char* expected;
    };
    // Fractions print in groups of three digits, and trailing zero groups are dropped: 500000000
    // gives .500, 120000 gives .000120 and 1 gives .000000001. A negative nanosecond count borrows
    // a second, so 0 and -1 give 23:59:59.999999999 on Dec 31, 1969.
    const Case cases[] = {
        {0, 0, "1970-01-01T00:00:00Z"},
        {0, 500'000'000, "1970-01-01T00:00:00.500Z"},
        {1'700'000'000, 0, "2023-11-14T22:13:20Z"},
        {1'700'000'000, 120'000, "2023-11-14T22:13:20.000120Z"},
        {0, 1'000, "1970-01-01T00:00:00.000001Z"},
        {0, 1, "1970-01-01T00:00:00.000000001Z"},
        {0, 123'456'789, "1970-01-01T00:00:00.123456789Z"},
        {951'782'400, 0, "2000-02-29T00:00:00Z"},
        {-1, 0, "1969-12-31T23:59:59Z"},
        // Nanoseconds outside a second move into the seconds; negative ones borrow.
        {0, -1, "1969-12-31T23:59:59.999999999Z"},
        {0, 1'500'000'000, "1970-01-01T00:00:01.500Z"},
        {0, -1'500'000'000, "1969-12-31T23:59:58.500Z"},
        // Years outside 0..9999.
        {253'402'300'799, 0, "9999-12-31T23:59:59Z"},
        {253'402'300'800, 0, "+10000-01-01T00:00:00Z"},
        {-62'167'219'200, 0, "0000-01-01T00:00:00Z"},
        {-62'198'755'200, 0, "-0001-01-01T00:00:00Z"},
        {max, 0, "+292277026596-12-04T15:30:07Z"},
        {min, 0, "-292277022657-01-27T08:29:52Z"},
        // Overflow while normalising saturates at either end.
        {max, 1'000'000'000, "+292277026596-12-04T15:30:07.999999999Z"},
        {max, 999'999'999, "+292277026596-12-04T15:30:07.999999999Z"},
        {min, -1'000'000'000, "-292277022657-01-27T08:29:52Z"},
        {min, -1, "-292277022657-01-27T08:29:52Z"},
    };
    for (const auto& c : cases) {
        // Labels each failure with its input, since all rows share one loop.
        SCOPED_TRACE(testing::Message() << c.seconds << " s, " << c.nanos << " ns");
        EXPECT_EQ(rfc3339_text(Timestamp{c.seconds, c.nanos}), c.expected);
    }
}

}  // namespace
}  // namespace orbo::wire
