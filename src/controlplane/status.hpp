#pragma once
// The outcome of a failed control-plane call: a gRPC status code, its message,
// the binary details and the metadata that came with it.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace orbo::controlplane {

enum class Code : std::uint8_t {
    Ok = 0,
    Cancelled = 1,
    Unknown = 2,
    InvalidArgument = 3,
    DeadlineExceeded = 4,
    NotFound = 5,
    AlreadyExists = 6,
    PermissionDenied = 7,
    ResourceExhausted = 8,
    FailedPrecondition = 9,
    Aborted = 10,
    OutOfRange = 11,
    Unimplemented = 12,
    Internal = 13,
    Unavailable = 14,
    DataLoss = 15,
    Unauthenticated = 16,
};

// The standard name of a code ("NotFound"); numbers outside the table map to Unknown.
std::string_view code_name(Code code);
Code code_from_number(int number);

// Request or reply metadata: lower-case keys, sorted, a key may repeat.
using Metadata = std::multimap<std::string, std::string>;

class GrpcStatus {
public:
    GrpcStatus(Code code, std::string message, std::string details = {}, Metadata metadata = {})
        : m_code(code), m_message(std::move(message)), m_details(std::move(details)), m_metadata(std::move(metadata)) {}

    [[nodiscard]] Code code() const { return m_code; }
    [[nodiscard]] const std::string& message() const { return m_message; }
    [[nodiscard]] const std::string& details() const { return m_details; }
    [[nodiscard]] const Metadata& metadata() const { return m_metadata; }

    // status: NotFound, message: "no such space", details: [], metadata: MetadataMap { headers: {} }
    [[nodiscard]] std::string display() const;
    // Status { code: NotFound, message: "no such space", source: None }; the
    // message, details and metadata appear only when not empty.
    [[nodiscard]] std::string debug() const;
    // A general error whose message is the display text.
    [[nodiscard]] util::Error to_error() const { return util::Error(display()); }

private:
    Code m_code;
    std::string m_message;
    std::string m_details;
    Metadata m_metadata;
};

// "MetadataMap { headers: {"key": "value"} }"
std::string metadata_debug(const Metadata& metadata);

}  // namespace orbo::controlplane
