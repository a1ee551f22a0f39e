#include "wire/timestamp.hpp"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace orbo::wire {

namespace {

constexpr std::int32_t k_nanos_per_second = 1'000'000'000;
constexpr std::int64_t k_seconds_per_day = 86'400;

// Brings nanos into 0..999999999, saturating at the ends of the range.
Timestamp normalised(Timestamp t) {
    if (t.nanos <= -k_nanos_per_second || t.nanos >= k_nanos_per_second) {
        std::int64_t seconds = 0;
        if (!__builtin_add_overflow(t.seconds, static_cast<std::int64_t>(t.nanos / k_nanos_per_second), &seconds)) {
            t.seconds = seconds;
            t.nanos %= k_nanos_per_second;
        } else if (t.nanos < 0) {
            return {std::numeric_limits<std::int64_t>::min(), 0};
        } else {
            return {std::numeric_limits<std::int64_t>::max(), 999'999'999};
        }
    }
    if (t.nanos < 0) {
        if (t.seconds == std::numeric_limits<std::int64_t>::min()) return {t.seconds, 0};
        t.seconds -= 1;
        t.nanos += k_nanos_per_second;
    }
    return t;
}

struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// Days since 1970-01-01 to a date on the proleptic Gregorian calendar.
CivilDate civil_from_days(std::int64_t days) {
    const std::int64_t z = days + 719'468;
    const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
    const auto doe = static_cast<std::uint64_t>(z - era * 146'097);
    const std::uint64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
    const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::uint64_t mp = (5 * doy + 2) / 153;
    const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

}  // namespace

std::string rfc3339_text(const Timestamp& timestamp) {
    const Timestamp t = normalised(timestamp);
    std::int64_t days = t.seconds / k_seconds_per_day;
    std::int64_t second_of_day = t.seconds % k_seconds_per_day;
    if (second_of_day < 0) {
        second_of_day += k_seconds_per_day;
        days -= 1;
    }
    const CivilDate date = civil_from_days(days);

    std::string out;
    if (date.year > 9999) {
        out = fmt::format("+{}", date.year);
    } else if (date.year < 0) {
        out = fmt::format("{:05}", date.year);
    } else {
        out = fmt::format("{:04}", date.year);
    }
    out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", date.month, date.day, second_of_day / 3600,
                       second_of_day / 60 % 60, second_of_day % 60);
    if (t.nanos == 0) {
        // no fraction
    } else if (t.nanos % 1'000'000 == 0) {
        out += fmt::format(".{:03}", t.nanos / 1'000'000);
    } else if (t.nanos % 1'000 == 0) {
        out += fmt::format(".{:06}", t.nanos / 1'000);
    } else {
        out += fmt::format(".{:09}", t.nanos);
    }
    out += 'Z';
    return out;
}

}  // namespace orbo::wire
