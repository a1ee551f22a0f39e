/*
 * Implements the proto3 wire format beneath the typed encode/decode templates. Reader consumes
 * bytes from the front of a view, and put_varint, put_key and put_delimited append to an output
 * string. merge_message and merge_delimited drive merge_fields, which looks up each field number
 * in a MessageDescriptor and hands decoding to that field's function or to skip_field. A recursion
 * budget is threaded through every nested record and group, and a DecodeError gains one trail
 * entry per enclosing record as it returns outward.
 */
#include "wire/codec.hpp"

#include <fmt/format.h>

#include "wire/field_table.hpp"

namespace orbo::wire {

std::string_view wire_type_name(WireType type) {
    switch (type) {
        case WireType::Varint: return "Varint";
        case WireType::SixtyFourBit: return "SixtyFourBit";
        case WireType::LengthDelimited: return "LengthDelimited";
        case WireType::StartGroup: return "StartGroup";
        case WireType::EndGroup: return "EndGroup";
        case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
    }
    // Reached only for a value outside the enumerators, so the name function never fails.
    return "?";
}

std::string DecodeError::display() const {
    std::string out = "failed to decode Protobuf message: ";
    // Entries print in trail order, innermost first; a trail of {Space, name} and the description
    // "buffer underflow" gives "failed to decode Protobuf message: Space.name: buffer underflow".
    for (const auto& entry : trail) {
        out += entry.message;
        out += '.';
        out += entry.field;
        out += ": ";
    }
    out += description;
    return out;
}

std::optional<std::string_view> enum_name(common::v1::DeploymentType value) {
    using enum common::v1::DeploymentType;
    switch (value) {
        case Unspecified: return "Unspecified";
        case Kubernetes: return "Kubernetes";
        case Local: return "Local";
        case Shared: return "Shared";
    }
    // A value outside the listed enumerators gives nullopt rather than a name; the same holds for
    // the three functions below.
    return std::nullopt;
}

std::optional<std::string_view> enum_name(common::v1::DeploymentStatus value) {
    using enum common::v1::DeploymentStatus;
    switch (value) {
        case Unspecified: return "Unspecified";
        case Online: return "Online";
        case Offline: return "Offline";
    }
    return std::nullopt;
}

std::optional<std::string_view> enum_name(job::v1::JobStatus value) {
    using enum job::v1::JobStatus;
    switch (value) {
        case Unspecified: return "Unspecified";
        case Submitted: return "Submitted";
        case PreparingResources: return "PreparingResources";
        case Running: return "Running";
        case Succeeded: return "Succeeded";
        case Failed: return "Failed";
    }
    return std::nullopt;
}

std::optional<std::string_view> enum_name(job::v1::ExecutionLocation value) {
    using enum job::v1::ExecutionLocation;
    switch (value) {
        case Unspecified: return "Unspecified";
        case Local: return "Local";
        case LocalDocker: return "LocalDocker";
        case RemoteRay: return "RemoteRay";
    }
    return std::nullopt;
}

namespace detail {

std::unexpected<DecodeError> failure(std::string description) {
    // The trail starts empty; merge_fields adds to it as the error passes through each record.
    return std::unexpected(DecodeError{std::move(description), {}});
}

std::expected<std::uint64_t, DecodeError> Reader::varint() {
    std::uint64_t value = 0;
    // Groups of seven bits arrive least significant first. For AC 02: 0x2C | (0x02 << 7) = 300,
    // and two bytes are consumed.
    for (std::size_t i = 0; i < 10; ++i) {
        if (i >= m_rest.size()) break;
        const auto byte = static_cast<std::uint8_t>(m_rest[i]);
        value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
        if (byte < 0x80) {
            // The tenth byte may only carry the 64th bit; more would not fit.
            if (i == 9 && byte > 1) break;
            m_rest.remove_prefix(i + 1);
            return value;
        }
    }
    // Both running out of input and an eleventh byte end here. In each failure case m_rest is left
    // untouched.
    return failure("invalid varint");
}

std::expected<std::string_view, DecodeError> Reader::take(std::uint64_t length) {
    // The length is compared before it is narrowed to size_t, so a huge 64-bit length fails
    // instead of wrapping; nothing is consumed on failure.
    if (length > m_rest.size()) return failure("buffer underflow");
    auto taken = m_rest.substr(0, static_cast<std::size_t>(length));
    m_rest.remove_prefix(static_cast<std::size_t>(length));
    return taken;
}

void put_varint(std::uint64_t value, std::string& out) {
    // 300 is written as AC 02: the low seven bits with the high bit set, then the rest.
    while (value >= 0x80) {
        out += static_cast<char>((value & 0x7F) | 0x80);
        value >>= 7;
    }
    out += static_cast<char>(value);
}

void put_key(std::uint32_t number, WireType type, std::string& out) {
    // Field 1 of type LengthDelimited gives (1 << 3) | 2 = 0x0A.
    put_varint((static_cast<std::uint64_t>(number) << 3) | static_cast<std::uint64_t>(type), out);
}

void put_delimited(std::uint32_t number, std::string_view content, std::string& out) {
    put_key(number, WireType::LengthDelimited, out);
    put_varint(content.size(), out);
    out += content;
}

Step expect_wire_type(WireType actual, WireType expected) {
    if (actual == expected) return {};
    return failure(
        fmt::format("invalid wire type: {} (expected {})", wire_type_name(actual), wire_type_name(expected)));
}

std::expected<Key, DecodeError> read_key(Reader& reader) {
    auto key = reader.varint();
    if (!key) return std::unexpected(std::move(key.error()));
    // Keys wider than 32 bits are refused before the shift, so the field number always fits in 29
    // bits.
    if (*key > 0xFFFFFFFFull) return failure(fmt::format("invalid key value: {}", *key));
    const auto type = *key & 0x07;
    // Types 6 and 7 have no enumerator, so they are rejected before the cast to WireType.
    if (type > 5) return failure(fmt::format("invalid wire type value: {}", type));
    const auto number = static_cast<std::uint32_t>(*key) >> 3;
    if (number == 0) return failure("invalid tag value: 0");
    return Key{number, static_cast<WireType>(type)};
}

Step skip_field(WireType type, std::uint32_t number, Reader& reader, int budget) {
    // A varint consumes itself in place and leaves length at 0, so the final take is then a no-op.
    std::uint64_t length = 0;
    switch (type) {
        case WireType::Varint:
            if (auto value = reader.varint(); !value) return std::unexpected(std::move(value.error()));
            break;
        case WireType::SixtyFourBit: length = 8; break;
        case WireType::ThirtyTwoBit: length = 4; break;
        case WireType::LengthDelimited: {
            auto value = reader.varint();
            if (!value) return std::unexpected(std::move(value.error()));
            length = *value;
            break;
        }
        case WireType::StartGroup:
            // Only the group itself takes a level: a plain field in the
            // innermost group that the budget allows still reads.
            if (budget <= 0) return failure("recursion limit reached");
            for (;;) {
                auto key = read_key(reader);
                if (!key) return std::unexpected(std::move(key.error()));
                if (key->type == WireType::EndGroup) {
                    // An end tag must carry the same number as the group it closes.
                    if (key->number != number) return failure("unexpected end group tag");
                    break;
                }
                if (auto step = skip_field(key->type, key->number, reader, budget - 1); !step) return step;
            }
            break;
        case WireType::EndGroup: return failure("unexpected end group tag");
    }
    // A length-delimited field whose length exceeds the input fails here as "buffer underflow".
    if (auto bytes = reader.take(length); !bytes) return std::unexpected(std::move(bytes.error()));
    return {};
}

namespace {

const FieldDescriptor* find_field(const MessageDescriptor& descriptor, std::uint32_t number) {
    for (const auto& field : descriptor.fields) {
        // A linear scan: the first field with the number wins.
        if (field.number == number) return &field;
    }
    return nullptr;
}

// Reads fields until only `limit` bytes of the input are left.
Step merge_fields(const MessageDescriptor& descriptor, void* message, Reader& reader, std::size_t limit, int budget) {
    // For a top-level message limit is 0; for a nested record it is the count of bytes that belong
    // to the enclosing records.
    while (reader.remaining() > limit) {
        auto key = read_key(reader);
        if (!key) return std::unexpected(std::move(key.error()));
        if (const auto* field = find_field(descriptor, key->number)) {
            // The field gets the same budget; only merge_delimited and group skipping spend
            // levels.
            if (auto step = field->decode(message, reader, key->type, budget); !step) {
                step.error().trail.push_back({descriptor.name, field->name});
                return step;
            }
        } else if (auto step = skip_field(key->type, key->number, reader, budget); !step) {
            return step;
        }
    }
    return {};
}

}  // namespace

void encode_message(const MessageDescriptor& descriptor, const void* message, std::string& out) {
    // Fields are written in the order of descriptor.fields; whether anything is written for a
    // field is up to its encode function.
    for (const auto& field : descriptor.fields) field.encode(message, field.number, out);
}

Step merge_message(const MessageDescriptor& descriptor, void* message, Reader& reader) {
    return merge_fields(descriptor, message, reader, 0, k_recursion_limit);
}

Step merge_delimited(const MessageDescriptor& descriptor, void* message, Reader& reader, int budget) {
    if (budget <= 0) return failure("recursion limit reached");
    auto length = reader.varint();
    if (!length) return std::unexpected(std::move(length.error()));
    // This check comes before the subtraction so that limit cannot wrap. For example, with 10
    // bytes remaining and a length of 4, limit is 6.
    if (*length > reader.remaining()) return failure("buffer underflow");
    const std::size_t limit = reader.remaining() - static_cast<std::size_t>(*length);
    if (auto step = merge_fields(descriptor, message, reader, limit, budget - 1); !step) return step;
    // The record's last field ran past the record's own length.
    if (reader.remaining() != limit) return failure("delimited length exceeded");
    return {};
}

void debug_message(const MessageDescriptor& descriptor, const void* message, std::string& out) {
    out += descriptor.name;
    // A message with no fields prints as its bare name, without braces.
    if (descriptor.fields.empty()) return;
    out += " { ";
    bool first = true;
    for (const auto& field : descriptor.fields) {
        if (!first) out += ", ";
        first = false;
        out += field.name;
        out += ": ";
        field.debug(message, out);
    }
    out += " }";
}

}  // namespace detail
}  // namespace orbo::wire
