#pragma once
// Text forms of google.protobuf.Timestamp.

#include <cstdint>
#include <optional>
#include <string>

#include "wire/messages.hpp"

namespace orbo::wire {

// RFC 3339 in UTC as the Protocol Buffers JSON mapping writes it: the
// nanoseconds normalised first, a four-digit year (wider years signed),
// no fraction or 3, 6 or 9 fractional digits, and "Z":
// 1970-01-01T00:00:00Z, 1970-01-01T00:00:00.500Z, +10000-01-01T00:00:00Z.
std::string rfc3339_text(const Timestamp& timestamp);

// A protobuf Timestamp (seconds since the Unix epoch, nanoseconds) as
// "%b %d, %Y %H:%M:%S UTC" in the proleptic Gregorian calendar, e.g.
// "Nov 14, 2023 22:13:20 UTC". Month names are English whatever the locale;
// years outside 0..9999 carry a sign ("+10000", "-0001"). A nanos value of
// one to two seconds is a leap second, shown as second 60, and is valid only
// at the last second of a minute. Negative nanos, nanos of two seconds or
// more, an invalid leap second and a year outside -262143..262142 give
// "Unknown date".
std::string format_timestamp(std::int64_t seconds, std::int32_t nanos);

// A reply's optional time in either form; absent when the reply has none.
std::optional<std::string> rfc3339_text(const std::optional<Timestamp>& timestamp);
std::optional<std::string> format_timestamp(const std::optional<Timestamp>& timestamp);

}  // namespace orbo::wire
