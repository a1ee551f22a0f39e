/*
 * Renders gRPC statuses as text in two fixed shapes: display, which is also the text of to_error,
 * and debug, a struct-like dump. Both are built from code_name, quoted strings, a byte list and
 * metadata_debug. A code's name is found by its position in a table that follows the Code enum.
 */
#include "controlplane/status.hpp"

#include <fmt/format.h>

#include "util/text.hpp"

namespace orbo::controlplane {
namespace {

// Indexed by the numeric value of Code, so the order must match the enum; its size of 17 also
// bounds code_from_number.
constexpr std::string_view k_code_names[] = {
    "Ok",       "Cancelled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
    "NotFound", "AlreadyExists",   "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
    "Aborted",  "OutOfRange",      "Unimplemented",    "Internal",          "Unavailable",
    "DataLoss", "Unauthenticated",
};

std::string bytes_debug(std::string_view bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) out += ", ";
        // Both casts are needed so a byte above 127 prints as 0–255, not as a negative number:
        // "\xff\x01" gives "[255, 1]".
        out += fmt::to_string(static_cast<unsigned>(static_cast<unsigned char>(bytes[i])));
    }
    out += ']';
    return out;
}

}  // namespace

std::string_view code_name(Code code) {
    const auto index = static_cast<std::size_t>(code);
    return index < std::size(k_code_names) ? k_code_names[index] : std::string_view("Unknown");
}

Code code_from_number(int number) {
    // 16 gives Unauthenticated; 17 or -1 gives Unknown.
    if (number < 0 || number >= static_cast<int>(std::size(k_code_names))) return Code::Unknown;
    return static_cast<Code>(number);
}

std::string metadata_debug(const Metadata& metadata) {
    std::string out = "MetadataMap { headers: {";
    bool first = true;
    for (const auto& [key, value] : metadata) {
        if (!first) out += ", ";
        first = false;
        out += util::text::debug_quote(key);
        out += ": ";
        out += util::text::debug_quote(value);
    }
    out += "} }";
    return out;
}

std::string GrpcStatus::display() const {
    return fmt::format("status: {}, message: {}, details: {}, metadata: {}", code_name(m_code),
                       util::text::debug_quote(m_message), bytes_debug(m_details), metadata_debug(m_metadata));
}

std::string GrpcStatus::debug() const {
    std::string out = fmt::format("Status {{ code: {}", code_name(m_code));
    if (!m_message.empty()) out += fmt::format(", message: {}", util::text::debug_quote(m_message));
    if (!m_details.empty()) out += fmt::format(", details: {}", bytes_debug(m_details));
    if (!m_metadata.empty()) out += fmt::format(", metadata: {}", metadata_debug(m_metadata));
    out += ", source: None }";
    return out;
}

}  // namespace orbo::controlplane
