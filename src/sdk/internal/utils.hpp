#pragma once
// Small helpers of the remote-run side.

#include <cstdint>
#include <string>

namespace orbo::sdk::internal::utils {

// A protobuf Timestamp (seconds since the Unix epoch, nanoseconds) as
// "%b %d, %Y %H:%M:%S UTC" in the proleptic Gregorian calendar, e.g.
// "Nov 14, 2023 22:13:20 UTC". Month names are English whatever the locale;
// years outside 0..9999 carry a sign ("+10000", "-0001"). A nanos value of
// one to two seconds is a leap second, shown as second 60, and is valid only
// at the last second of a minute. Negative nanos, nanos of two seconds or
// more, an invalid leap second and a year outside -262143..262142 give
// "Unknown date".
std::string format_timestamp(std::int64_t seconds, std::int32_t nanos);

}  // namespace orbo::sdk::internal::utils
