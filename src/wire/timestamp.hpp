#pragma once
// Text forms of google.protobuf.Timestamp.

#include <string>

#include "wire/messages.hpp"

namespace orbo::wire {

// RFC 3339 in UTC as the Protocol Buffers JSON mapping writes it: the
// nanoseconds normalised first, a four-digit year (wider years signed),
// no fraction or 3, 6 or 9 fractional digits, and "Z":
// 1970-01-01T00:00:00Z, 1970-01-01T00:00:00.500Z, +10000-01-01T00:00:00Z.
std::string rfc3339_text(const Timestamp& timestamp);

}  // namespace orbo::wire
