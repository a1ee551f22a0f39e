// Writing, reading and printing the scalar, string, list and map fields.

#include <fmt/format.h>

#include "util/text.hpp"
#include "wire/field_table.hpp"

namespace orbo::wire::detail {

namespace {

// Checks the wire type before reading anything, then reads a varint length and takes that many
// bytes. Any reader failure is passed up unchanged, and value is overwritten only after the bytes
// are in hand.
Step read_bytes(std::string& value, Reader& reader, WireType type) {
    if (auto step = expect_wire_type(type, WireType::LengthDelimited); !step) return step;
    auto length = reader.varint();
    if (!length) return std::unexpected(std::move(length.error()));
    auto bytes = reader.take(*length);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    value.assign(*bytes);
    return {};
}

Step read_string(std::string& value, Reader& reader, WireType type) {
    if (auto step = read_bytes(value, reader, type); !step) return step;
    // The bytes are checked only after they are read. Value is cleared on failure so no invalid
    // text is left in the field.
    if (!util::text::is_valid_utf8(value)) {
        value.clear();
        return failure("invalid string value: data is not UTF-8 encoded");
    }
    return {};
}

Step read_varint(std::uint64_t& value, Reader& reader, WireType type) {
    if (auto step = expect_wire_type(type, WireType::Varint); !step) return step;
    auto read = reader.varint();
    if (!read) return std::unexpected(std::move(read.error()));
    value = *read;
    return {};
}

// Writes even an empty string. Each encode_value overload decides whether an empty value is sent
// at all.
void put_string(std::uint32_t number, std::string_view value, std::string& out) { put_delimited(number, value, out); }

}  // namespace

// ------------------------------------------------------------------ writing

void encode_value(const std::string& value, std::uint32_t number, std::string& out) {
    // An empty plain string is the field's default and is left off the wire.
    if (!value.empty()) put_string(number, value, out);
}

void encode_value(const std::optional<std::string>& value, std::uint32_t number, std::string& out) {
    // A present optional is written even when it is empty, so its presence survives a round trip.
    if (value) put_string(number, *value, out);
}

void encode_value(const std::vector<std::string>& value, std::uint32_t number, std::string& out) {
    // Each element, empty ones included, goes out as its own field with the same number, in vector
    // order.
    for (const auto& element : value) put_string(number, element, out);
}

void encode_value(const StringMap& value, std::uint32_t number, std::string& out) {
    // std::map keeps std::string keys in ascending byte order already.
    std::string entry;
    for (const auto& [key, element] : value) {
        entry.clear();
        encode_value(key, 1, entry);
        encode_value(element, 2, entry);
        put_delimited(number, entry, out);
    }
}

void encode_value(std::int32_t value, std::uint32_t number, std::string& out) {
    // A negative value goes out as its 64-bit sign extension (ten bytes).
    encode_value(static_cast<std::int64_t>(value), number, out);
}

void encode_value(std::int64_t value, std::uint32_t number, std::string& out) {
    // Zero is the default and is not written.
    if (value == 0) return;
    put_key(number, WireType::Varint, out);
    put_varint(static_cast<std::uint64_t>(value), out);
}

// ------------------------------------------------------------------ reading

Step decode_value(std::string& value, Reader& reader, WireType type, int) { return read_string(value, reader, type); }

Step decode_value(std::optional<std::string>& value, Reader& reader, WireType type, int) {
    // A field seen on the wire leaves the optional set even when its text is empty. A repeated
    // occurrence overwrites the earlier text.
    if (!value) value.emplace();
    return read_string(*value, reader, type);
}

Step decode_value(std::vector<std::string>& value, Reader& reader, WireType type, int) {
    // Each occurrence on the wire appends one element. A failed read appends nothing.
    std::string element;
    if (auto step = read_string(element, reader, type); !step) return step;
    value.push_back(std::move(element));
    return {};
}

Step decode_value(StringMap& value, Reader& reader, WireType type, int budget) {
    if (auto step = expect_wire_type(type, WireType::LengthDelimited); !step) return step;
    // Each entry is one level of nesting, so it needs recursion budget left. Unknown fields inside
    // it are skipped with one less.
    if (budget <= 0) return failure("recursion limit reached");
    auto length = reader.varint();
    if (!length) return std::unexpected(std::move(length.error()));
    if (*length > reader.remaining()) return failure("buffer underflow");
    // limit is the number of bytes that remain after this entry. With 20 bytes left and a length
    // of 6, fields are read until 14 remain. A field that runs past the entry leaves fewer than 14
    // and fails the check after the loop.
    const std::size_t limit = reader.remaining() - static_cast<std::size_t>(*length);
    std::string key;
    std::string element;
    while (reader.remaining() > limit) {
        auto entry_key = read_key(reader);
        if (!entry_key) return std::unexpected(std::move(entry_key.error()));
        Step step;
        // A repeated key or value field inside one entry overwrites the earlier one. A missing one
        // leaves its string empty.
        switch (entry_key->number) {
            case 1: step = read_string(key, reader, entry_key->type); break;
            case 2: step = read_string(element, reader, entry_key->type); break;
            default: step = skip_field(entry_key->type, entry_key->number, reader, budget - 1);
        }
        if (!step) return step;
    }
    if (reader.remaining() != limit) return failure("delimited length exceeded");
    // A key already in the map gets this entry's value, so the last entry for a key wins.
    value.insert_or_assign(std::move(key), std::move(element));
    return {};
}

Step decode_value(std::int32_t& value, Reader& reader, WireType type, int) {
    std::uint64_t raw = 0;
    if (auto step = read_varint(raw, reader, type); !step) return step;
    // Keeps only the low 32 bits. A -1 sent in its ten-byte form reads as 0xFFFFFFFFFFFFFFFF and
    // comes back as -1, and 2^32 + 5 comes back as 5.
    value = static_cast<std::int32_t>(static_cast<std::uint32_t>(raw));
    return {};
}

Step decode_value(std::int64_t& value, Reader& reader, WireType type, int) {
    std::uint64_t raw = 0;
    if (auto step = read_varint(raw, reader, type); !step) return step;
    value = static_cast<std::int64_t>(raw);
    return {};
}

// Unlike the string readers, this does no UTF-8 check.
Step decode_bytes(std::string& value, Reader& reader, WireType type, int) { return read_bytes(value, reader, type); }

// ----------------------------------------------------------------- printing

void debug_value(const std::string& value, std::string& out) { out += util::text::debug_quote(value); }

void debug_value(const std::optional<std::string>& value, std::string& out) {
    // An absent optional prints as None; a present one prints as Some( ) around the quoted text.
    if (!value) {
        out += "None";
        return;
    }
    out += "Some(";
    debug_value(*value, out);
    out += ')';
}

void debug_value(const std::vector<std::string>& value, std::string& out) {
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (i > 0) out += ", ";
        debug_value(value[i], out);
    }
    out += ']';
}

void debug_value(const StringMap& value, std::string& out) {
    // Entries print in the map's key order as {key: value, ...}, with both parts quoted.
    out += '{';
    bool first = true;
    for (const auto& [key, element] : value) {
        if (!first) out += ", ";
        first = false;
        debug_value(key, out);
        out += ": ";
        debug_value(element, out);
    }
    out += '}';
}

void debug_value(std::int32_t value, std::string& out) { out += fmt::format("{}", value); }

void debug_value(std::int64_t value, std::string& out) { out += fmt::format("{}", value); }

void debug_bytes(const std::string& value, std::string& out) {
    // Each byte prints as its unsigned decimal value through unsigned char, so "ab" gives [97, 98]
    // and no byte prints negative.
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("{}", static_cast<unsigned>(static_cast<unsigned char>(value[i])));
    }
    out += ']';
}

}  // namespace orbo::wire::detail
