/*
 * Turns a Timestamp of seconds since 1970-01-01 UTC plus nanoseconds into text in two forms: an
 * RFC 3339 string and a readable English date. Both paths split the seconds into a day number and
 * a second of the day with floor division. They then map the day to a proleptic Gregorian year,
 * month and day through civil_from_days. The RFC 3339 path normalises nanos first. The readable
 * path refuses out-of-range nanos and days instead, and reads one to two seconds of nanos as a
 * leap second.
 */
#include "wire/timestamp.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string_view>

namespace orbo::wire {

namespace {

constexpr std::int32_t k_nanos_per_second = 1'000'000'000;

// Brings nanos into 0..999999999, saturating at the ends of the range.
Timestamp normalised(Timestamp t) {
    // Whole seconds held in nanos are carried into seconds first. C++ division truncates toward
    // zero, so a negative remainder is left for the borrow below. Example: {5, -1'500'000'000}
    // becomes {4, -500'000'000} here and {3, 500'000'000} after the borrow.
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

constexpr std::string_view k_unknown_date = "Unknown date";

// Never the locale's names: the text is the same on every machine.
constexpr std::array<std::string_view, 12> k_months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

constexpr std::int64_t k_seconds_per_day = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date (Hinnant's algorithm:
// whole 400-year eras, then the day within the era counted from 1 March).
constexpr std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto year_of_era = static_cast<unsigned>(year - era * 400);
    // (153 * m + 2) / 5 gives the days before shifted month m, with March as 0. The months from
    // March run 31, 30, 31, 30, 31, which is 153 days in every five.
    const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // Subtracting 719468 makes 1970-01-01 come out as day 0. Example: that date gives era 4,
    // year_of_era 369, day_of_year 306 and day_of_era 135080, and 4 * 146097 + 135080 - 719468 =
    // 0.
    return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

struct CivilDate {
    std::int64_t year;
    unsigned month;  // 1..12
    unsigned day;    // 1..31
};

constexpr CivilDate civil_from_days(std::int64_t days) {
    // Inverts days_from_civil. The corrections in year_of_era remove the leap days, so day_of_era
    // 146096, the last day of an era, still maps to year_of_era 399: (146096 - 100 + 4 - 1) / 365
    // = 399.
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto day_of_era = static_cast<unsigned>(days - era * 146097);
    const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const unsigned shifted_month = (5 * day_of_year + 2) / 153;
    const unsigned day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
    const unsigned month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
    const std::int64_t year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

// These are the day numbers of the first and last dates format_timestamp accepts. Any day outside
// them gives "Unknown date".
constexpr std::int64_t k_first_day = days_from_civil(-262143, 1, 1);
constexpr std::int64_t k_last_day = days_from_civil(262142, 12, 31);

static_assert(days_from_civil(1970, 1, 1) == 0);

struct DayAndSecond {
    std::int64_t day;            // since 1970-01-01
    std::int64_t second_of_day;  // 0..86399
};

// Floor division: times before the epoch fall on earlier days.
constexpr DayAndSecond split_days(std::int64_t seconds) {
    // Example: -1 second gives a quotient of 0 and a remainder of -1. That is corrected to day -1
    // and second 86399, which is 1969-12-31 23:59:59.
    DayAndSecond out{seconds / k_seconds_per_day, seconds % k_seconds_per_day};
    if (out.second_of_day < 0) {
        out.second_of_day += k_seconds_per_day;
        out.day -= 1;
    }
    return out;
}

static_assert(civil_from_days(-1).year == 1969 && civil_from_days(-1).month == 12 && civil_from_days(-1).day == 31);

std::string year_text(std::int64_t year) {
    // Example: 5 gives "0005", -1 gives "-0001" and 10000 gives "+10000". Only format_timestamp
    // calls this, after its range check has bounded the year to -262143..262142.
    if (year >= 0 && year <= 9999) return fmt::format("{:04}", year);
    return fmt::format("{}{:04}", year < 0 ? '-' : '+', year < 0 ? -year : year);
}

}  // namespace

std::string rfc3339_text(const Timestamp& timestamp) {
    const Timestamp t = normalised(timestamp);
    const auto [day, second_of_day] = split_days(t.seconds);
    const CivilDate date = civil_from_days(day);

    std::string out;
    if (date.year > 9999) {
        out = fmt::format("+{}", date.year);
    } else if (date.year < 0) {
        // The zero padding counts the minus sign, so -1 comes out as "-0001" and -12345 as
        // "-12345".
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

std::string format_timestamp(std::int64_t seconds, std::int32_t nanos) {
    // Nanos from 1'000'000'000 to 1'999'999'999 mark a leap second. Anything else outside
    // 0..999999999 is refused here rather than normalised.
    if (nanos < 0 || nanos >= 2'000'000'000) return std::string(k_unknown_date);
    const auto [day, second_of_day] = split_days(seconds);
    if (day < k_first_day || day > k_last_day) return std::string(k_unknown_date);
    const bool leap_second = nanos >= 1'000'000'000;
    // A leap second is accepted only at second 59 of a minute and is shown as second 60, with its
    // fraction dropped. Example: seconds 59 with nanos 1'000'000'000 gives "Jan 01, 1970 00:00:60
    // UTC".
    if (leap_second && second_of_day % 60 != 59) return std::string(k_unknown_date);

    const CivilDate date = civil_from_days(day);
    const std::int64_t second = second_of_day % 60 + (leap_second ? 1 : 0);
    return fmt::format("{} {:02}, {} {:02}:{:02}:{:02} UTC", k_months[date.month - 1], date.day, year_text(date.year),
                       second_of_day / 3600, second_of_day / 60 % 60, second);
}

std::optional<std::string> rfc3339_text(const std::optional<Timestamp>& timestamp) {
    if (!timestamp) return std::nullopt;
    return rfc3339_text(*timestamp);
}

std::optional<std::string> format_timestamp(const std::optional<Timestamp>& timestamp) {
    if (!timestamp) return std::nullopt;
    return format_timestamp(timestamp->seconds, timestamp->nanos);
}

}  // namespace orbo::wire
