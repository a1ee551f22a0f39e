#pragma once
// The machinery under wire/codec.hpp: each message type is described by a
// table of its fields (number, name, and three functions made from the
// member pointer), and one engine walks those tables to write, read and
// print any message. Only the wire component includes this header.

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "wire/codec.hpp"
#include "wire/messages.hpp"

namespace orbo::wire::detail {

using Step = std::expected<void, DecodeError>;

std::unexpected<DecodeError> failure(std::string description);

// A cursor over the received bytes. Nested records do not get a reader of
// their own: they read from the same cursor and check their extent when
// they end, which is what tells "buffer underflow" (past the whole input)
// from "delimited length exceeded" (past the record's own length).
class Reader {
public:
    explicit Reader(std::string_view bytes) : m_rest(bytes) {}
    [[nodiscard]] std::size_t remaining() const { return m_rest.size(); }
    std::expected<std::uint64_t, DecodeError> varint();
    // `length` bytes, or "buffer underflow".
    std::expected<std::string_view, DecodeError> take(std::uint64_t length);

private:
    std::string_view m_rest;
};

// Nesting budget of one read: each nested record, map entry and skipped
// group takes a level; a plain field takes none.
inline constexpr int k_recursion_limit = 100;

struct FieldDescriptor {
    std::uint32_t number;
    std::string_view name;
    void (*encode)(const void* message, std::uint32_t number, std::string& out);
    Step (*decode)(void* message, Reader& reader, WireType wire_type, int budget);
    void (*debug)(const void* message, std::string& out);
};

struct MessageDescriptor {
    std::string_view name;
    std::span<const FieldDescriptor> fields;  // ascending field number
};

// Every message type has one descriptor; the specialisations are declared
// in wire/tables.hpp and defined in wire/tables.cpp.
template <class T>
struct Describe;

// The engine (codec.cpp).
void encode_message(const MessageDescriptor& descriptor, const void* message, std::string& out);
Step merge_message(const MessageDescriptor& descriptor, void* message, Reader& reader);
// A nested record: its length prefix, then its fields within that length.
Step merge_delimited(const MessageDescriptor& descriptor, void* message, Reader& reader, int budget);
void debug_message(const MessageDescriptor& descriptor, const void* message, std::string& out);

// Wire primitives (codec.cpp).
void put_varint(std::uint64_t value, std::string& out);
void put_key(std::uint32_t number, WireType type, std::string& out);
void put_delimited(std::uint32_t number, std::string_view content, std::string& out);
Step expect_wire_type(WireType actual, WireType expected);

struct Key {
    std::uint32_t number;
    WireType type;
};
std::expected<Key, DecodeError> read_key(Reader& reader);
// Passes over a field that the record does not list; a failure here adds
// nothing to the trail.
Step skip_field(WireType type, std::uint32_t number, Reader& reader, int budget);

// Values by member type (values.cpp). `budget` is the nesting budget left.
void encode_value(const std::string& value, std::uint32_t number, std::string& out);
void encode_value(const std::optional<std::string>& value, std::uint32_t number, std::string& out);
void encode_value(const std::vector<std::string>& value, std::uint32_t number, std::string& out);
void encode_value(const StringMap& value, std::uint32_t number, std::string& out);
void encode_value(std::int32_t value, std::uint32_t number, std::string& out);
void encode_value(std::int64_t value, std::uint32_t number, std::string& out);

Step decode_value(std::string& value, Reader& reader, WireType type, int budget);
Step decode_value(std::optional<std::string>& value, Reader& reader, WireType type, int budget);
Step decode_value(std::vector<std::string>& value, Reader& reader, WireType type, int budget);
Step decode_value(StringMap& value, Reader& reader, WireType type, int budget);
Step decode_value(std::int32_t& value, Reader& reader, WireType type, int budget);
Step decode_value(std::int64_t& value, Reader& reader, WireType type, int budget);
Step decode_bytes(std::string& value, Reader& reader, WireType type, int budget);

void debug_value(const std::string& value, std::string& out);
void debug_value(const std::optional<std::string>& value, std::string& out);
void debug_value(const std::vector<std::string>& value, std::string& out);
void debug_value(const StringMap& value, std::string& out);
void debug_value(std::int32_t value, std::string& out);
void debug_value(std::int64_t value, std::string& out);
void debug_bytes(const std::string& value, std::string& out);

// Enumerations travel as int32 and print by name when they have one.
template <class E>
    requires std::is_enum_v<E>
void encode_value(E value, std::uint32_t number, std::string& out) {
    encode_value(static_cast<std::int32_t>(value), number, out);
}

template <class E>
    requires std::is_enum_v<E>
Step decode_value(E& value, Reader& reader, WireType type, int budget) {
    std::int32_t raw = 0;
    auto step = decode_value(raw, reader, type, budget);
    value = static_cast<E>(raw);
    return step;
}

template <class E>
    requires std::is_enum_v<E>
void debug_value(E value, std::string& out) {
    if (auto name = enum_name(value)) {
        out += *name;
    } else {
        debug_value(static_cast<std::int32_t>(value), out);
    }
}

// Nested messages.
template <class M>
void encode_value(const std::optional<M>& value, std::uint32_t number, std::string& out) {
    if (!value) return;
    std::string content;
    encode_message(Describe<M>::get(), &*value, content);
    put_delimited(number, content, out);
}

template <class M>
void encode_value(const std::vector<M>& value, std::uint32_t number, std::string& out) {
    for (const auto& element : value) {
        std::string content;
        encode_message(Describe<M>::get(), &element, content);
        put_delimited(number, content, out);
    }
}

template <class M>
Step decode_value(std::optional<M>& value, Reader& reader, WireType type, int budget) {
    if (auto step = expect_wire_type(type, WireType::LengthDelimited); !step) return step;
    // A second occurrence merges into the record already read.
    if (!value) value.emplace();
    return merge_delimited(Describe<M>::get(), &*value, reader, budget);
}

template <class M>
Step decode_value(std::vector<M>& value, Reader& reader, WireType type, int budget) {
    if (auto step = expect_wire_type(type, WireType::LengthDelimited); !step) return step;
    M element;
    if (auto step = merge_delimited(Describe<M>::get(), &element, reader, budget); !step) return step;
    value.push_back(std::move(element));
    return {};
}

template <class M>
void debug_value(const std::optional<M>& value, std::string& out) {
    if (!value) {
        out += "None";
        return;
    }
    out += "Some(";
    debug_message(Describe<M>::get(), &*value, out);
    out += ')';
}

template <class M>
void debug_value(const std::vector<M>& value, std::string& out) {
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (i > 0) out += ", ";
        debug_message(Describe<M>::get(), &value[i], out);
    }
    out += ']';
}

// Turning a member pointer into a table row.
template <class>
struct MemberOf;
template <class C, class V>
struct MemberOf<V C::*> {
    using Class = C;
};

template <auto P>
using ClassOf = typename MemberOf<decltype(P)>::Class;

template <auto P>
void encode_member(const void* message, std::uint32_t number, std::string& out) {
    encode_value(static_cast<const ClassOf<P>*>(message)->*P, number, out);
}

template <auto P>
Step decode_member(void* message, Reader& reader, WireType type, int budget) {
    return decode_value(static_cast<ClassOf<P>*>(message)->*P, reader, type, budget);
}

template <auto P>
void debug_member(const void* message, std::string& out) {
    debug_value(static_cast<const ClassOf<P>*>(message)->*P, out);
}

template <auto P>
Step decode_bytes_member(void* message, Reader& reader, WireType type, int budget) {
    return decode_bytes(static_cast<ClassOf<P>*>(message)->*P, reader, type, budget);
}

template <auto P>
void debug_bytes_member(const void* message, std::string& out) {
    debug_bytes(static_cast<const ClassOf<P>*>(message)->*P, out);
}

// A row whose presence and wire type follow from the member's type.
template <auto P>
constexpr FieldDescriptor field(std::uint32_t number, std::string_view name) {
    return {number, name, &encode_member<P>, &decode_member<P>, &debug_member<P>};
}

// A `bytes` row: a std::string member read without the UTF-8 check.
template <auto P>
constexpr FieldDescriptor bytes_field(std::uint32_t number, std::string_view name) {
    return {number, name, &encode_member<P>, &decode_bytes_member<P>, &debug_bytes_member<P>};
}

}  // namespace orbo::wire::detail
