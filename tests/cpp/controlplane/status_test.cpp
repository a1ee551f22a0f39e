/*
 * Checks how GrpcStatus renders itself and how numeric codes map to names. A display form always
 * lists every field, while a debug form leaves out an empty message, details or metadata, and the
 * error built from a status carries the display form as its message.
 */
#include "controlplane/status.hpp"

#include <gtest/gtest.h>

namespace orbo::controlplane {
namespace {

TEST(GrpcStatus, DisplayAndDebugForms) {
    struct Case {
        GrpcStatus status;
        const char* display;
        const char* debug;
    };
    // The third case traces the formatting rules: details "\x01\xff" print as unsigned bytes [1,
    // 255], metadata given as b then a prints sorted by key, and quotes and newlines in the
    // message are escaped.
    const Case cases[] = {
        {GrpcStatus(Code::NotFound, "no such deployment"),
         R"(status: NotFound, message: "no such deployment", details: [], metadata: MetadataMap { headers: {} })",
         R"(Status { code: NotFound, message: "no such deployment", source: None })"},
        {GrpcStatus(Code::Ok, ""), R"(status: Ok, message: "", details: [], metadata: MetadataMap { headers: {} })",
         R"(Status { code: Ok, source: None })"},
        {GrpcStatus(Code::Internal, "say \"hi\"\n", std::string("\x01\xff", 2), {{"b", "2"}, {"a", "1"}}),
         R"(status: Internal, message: "say \"hi\"\n", details: [1, 255], metadata: MetadataMap { headers: {"a": "1", "b": "2"} })",
         R"(Status { code: Internal, message: "say \"hi\"\n", details: [1, 255], metadata: MetadataMap { headers: {"a": "1", "b": "2"} }, source: None })"},
        {GrpcStatus(Code::Unauthenticated, "", "", {{"x", "y"}}),
         R"(status: Unauthenticated, message: "", details: [], metadata: MetadataMap { headers: {"x": "y"} })",
         R"(Status { code: Unauthenticated, metadata: MetadataMap { headers: {"x": "y"} }, source: None })"},
        // A server's text cannot reorder or hide the rest of the line.
        {GrpcStatus(Code::PermissionDenied, "denied\xE2\x80\xAE\xE2\x80\x8B"),
         R"(status: PermissionDenied, message: "denied\u{202e}\u{200b}", details: [], metadata: MetadataMap { headers: {} })",
         R"(Status { code: PermissionDenied, message: "denied\u{202e}\u{200b}", source: None })"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display);
        EXPECT_EQ(c.status.display(), c.display);
        EXPECT_EQ(c.status.debug(), c.debug);
        // to_error() must not add its own wording: its message equals the display form exactly.
        EXPECT_EQ(c.status.to_error().message(), c.display);
    }
}

TEST(GrpcStatus, CodeNamesFollowTheStandardTable) {
    // Numbers 0 to 16 follow the standard code table; anything outside it, such as 17 or -1, names
    // Unknown.
    EXPECT_EQ(code_name(code_from_number(0)), "Ok");
    EXPECT_EQ(code_name(code_from_number(3)), "InvalidArgument");
    EXPECT_EQ(code_name(code_from_number(11)), "OutOfRange");
    EXPECT_EQ(code_name(code_from_number(16)), "Unauthenticated");
    EXPECT_EQ(code_name(code_from_number(17)), "Unknown");
    EXPECT_EQ(code_name(code_from_number(-1)), "Unknown");
}

}  // namespace
}  // namespace orbo::controlplane
