#pragma once
// Writing and reading the control plane's messages (proto3 binary format).
//
// encode/decode/debug_text are defined for every message type of
// wire/messages.hpp (and only those; another type fails to link).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "wire/messages.hpp"

namespace orbo::wire {

enum class WireType : std::uint8_t {
    Varint = 0,
    SixtyFourBit = 1,
    LengthDelimited = 2,
    StartGroup = 3,
    EndGroup = 4,
    ThirtyTwoBit = 5,
};

std::string_view wire_type_name(WireType type);

// Why a message could not be read. The trail names each record that was
// reading a listed field when the failure happened, innermost first.
struct DecodeError {
    struct TrailEntry {
        std::string_view message;  // short message name, e.g. "Space"
        std::string_view field;    // field name, e.g. "name"
        bool operator==(const TrailEntry&) const = default;
    };

    std::string description;  // e.g. "buffer underflow"
    std::vector<TrailEntry> trail;

    // "failed to decode Protobuf message: " + "Message.field: " per trail entry + description
    [[nodiscard]] std::string display() const;
    // The general error whose message is the display text.
    [[nodiscard]] util::Error to_error() const { return util::Error(display()); }
};

// The message's bytes: fields in ascending number, defaults of plain fields
// left out, map entries in ascending key order. Never fails.
template <class T>
std::string encode(const T& message);

// Appends the message's bytes to `out`.
template <class T>
void encode_to(const T& message, std::string& out);

// Reads a whole message from `bytes`. Unknown fields are skipped; the first
// malformed piece fails the whole read.
template <class T>
std::expected<T, DecodeError> decode(std::string_view bytes);

// The diagnostic text that logs print, e.g.
// Space { space_id: "s", ..., created_at: Some(Timestamp { seconds: 1, nanos: 0 }), ... }
template <class T>
std::string debug_text(const T& message);

}  // namespace orbo::wire
