#include "controlplane/library_log.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orbo::controlplane {
namespace {

// The bytes as the library's tracers print them: hex, then the bytes quoted.
std::string dump(std::string_view bytes) {
    std::string hex;
    std::string text;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (!hex.empty()) hex += ' ';
        hex += "0123456789abcdef"[byte >> 4];
        hex += "0123456789abcdef"[byte & 0xf];
        text += byte >= 0x20 && byte < 0x7f ? c : '.';
    }
    return hex + " '" + text + "'";
}

TEST(LibraryLog, DumpsOfBytesKeepTheirPlaceDirectionAndSize) {
    struct Case {
        std::string message;
        std::string expected;
    };
    const std::string headers = std::string("\x00\x00\x0e\x01\x04\x00\x00\x00\x01", 9) + "Bearer tok-1";
    const Case cases[] = {
        // tcp_posix.cc and secure_endpoint.cc, one record per slice.
        {"WRITE DATA: " + dump(headers), "WRITE DATA: <21 bytes>"},
        {"READ DATA: " + dump("{\"url\":\"https://s/a?X-Amz-Signature=ab12\"}"), "READ DATA: <42 bytes>"},
        {"WRITE 0x55d0c8a3e2b0: " + dump("Bearer "), "WRITE 0x55d0c8a3e2b0: <7 bytes>"},
        {"READ 0x55d0c8a3e2b0: " + dump("x"), "READ 0x55d0c8a3e2b0: <1 byte>"},
        // Quotes inside the bytes, and bytes shown as themselves where the
        // locale finds them printable.
        {"READ DATA: " + dump("'a' b'"), "READ DATA: <6 bytes>"},
        {"READ DATA: c3 a9 '\xc3\xa9'", "READ DATA: <2 bytes>"},
        // Hex before the dump that the quote does not repeat stays.
        {"WRITE DATA: 01 02 " + dump("AB"), "WRITE DATA: 01 02 <2 bytes>"},
        // Not dumps: the quote differs, no quote, hex inside a word, nothing dumped.
        {"READ DATA: 41 42 'XY'", "READ DATA: 41 42 'XY'"},
        {"READ DATA: 12 34 abc 56", "READ DATA: 12 34 abc 56"},
        {"READ DATA: ", "READ DATA: "},
        {"READ 0x1 (peer=ipv4:127.0.0.1:443) error=OK", "READ 0x1 (peer=ipv4:127.0.0.1:443) error=OK"},
        {"WRITE DATA: x41 'A'", "WRITE DATA: x41 'A'"},
        // Other records dump header values: they stay, their credentials left out.
        {"ops[0]: SEND_INITIAL_METADATA(\nkey=te value=" + dump("trailers") +
             "\nkey=authorization value=" + dump("Bearer tok-1") + ")",
         "ops[0]: SEND_INITIAL_METADATA(\nkey=te value=" + dump("trailers") +
             "\nkey=authorization value=42 65 61 72 65 72 20 <redacted> 'Bearer <redacted>')"},
        // A long slice, as one record.
        {"WRITE DATA: " + dump(std::string(70000, 'z')), "WRITE DATA: <70000 bytes>"},
    };
    const SecretValues none;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.substr(0, 200));
        EXPECT_EQ(library_record(c.message, none), c.expected);
    }
}

TEST(LibraryLog, DiagnosticsNeverQuoteACredential) {
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"key=authorization value=Bearer tok-abc.def", "key=authorization value=Bearer <redacted>"},
        {"authorization: bearer tok-1, te: trailers", "authorization: bearer <redacted>, te: trailers"},
        {"{\"authorization\":\"Bearer s3cr3t\"}", "{\"authorization\":\"Bearer <redacted>\"}"},
        {"Bearer a Bearer b", "Bearer <redacted> Bearer <redacted>"},
        {"no header here", "no header here"},
        {"ends with Bearer ", "ends with Bearer "},
        // The library's traces show header values and written bytes as hex too.
        {"value=42 65 61 72 65 72 20 74 6f 6b 2d 31 'Bearer <redacted>'",
         "value=42 65 61 72 65 72 20 <redacted> 'Bearer <redacted>'"},
        {"WRITE DATA: 00 0e 62 65 61 72 65 72 20 73 33 63 72 33 74 2c 78 'x'",
         "WRITE DATA: 00 0e 62 65 61 72 65 72 20 <redacted> 2c 78 'x'"},
        {"42 45 41 52 45 52 20 61 0a 42 65 61 72 65 72 20 62",
         "42 45 41 52 45 52 20 <redacted> 0a 42 65 61 72 65 72 20 <redacted>"},
        {"ids 12 34 abc 56", "ids 12 34 abc 56"},
        {"42 65 61 72 65 72 20", "42 65 61 72 65 72 20"},
        // The proxy's credentials: the CONNECT request's header, the channel
        // argument that carries it, and the request's bytes as hex.
        {"Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\nHost: h", "Proxy-Authorization: Basic <redacted>\r\nHost: h"},
        {"args={grpc.http_connect_headers=Proxy-Authorization:Basic YWxpY2U6czNjcmV0, grpc.primary_user_agent=x}",
         "args={grpc.http_connect_headers=<redacted>, grpc.primary_user_agent=x}"},
        {"grpc.http_connect_headers: \"Proxy-Authorization:Basic YWxp\nX-Other:y\"}",
         "grpc.http_connect_headers: \"<redacted>\nX-Other:y\"}"},
        {"DATA: 41 75 74 68 3a 20 42 61 73 69 63 20 59 57 78 70 0d 0a 48 'Auth: Basic YWxp..H'",
         "DATA: 41 75 74 68 3a 20 42 61 73 69 63 20 <redacted> 0d 0a 48 'Auth: Basic <redacted>'"},
        {"basic arithmetic", "basic <redacted>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(redact_credentials(c.text), c.expected);
    }
}

TEST(LibraryLog, TheProcesssCredentialsAreLeftOutByValue) {
    SecretValues secrets;
    secrets.add("tok-13-chars.");
    secrets.add("YWxpY2U6czNjcmV0");
    secrets.add("");
    struct Case {
        const char* message;
        const char* expected;
    };
    const Case cases[] = {
        // Apart from its header's name, as text and as hex in either case.
        {"value tok-13-chars. ends", "value <redacted> ends"},
        {"74 6f 6b 2d 31 33 2d 63 68 61 72 73 2e", "<redacted>"},
        {"[74 6F 6B 2D 31 33 2D 63 68 61 72 73 2E]", "[<redacted>]"},
        {"746f6b2d31332d63686172732e and 746F6B2D31332D63686172732E", "<redacted> and <redacted>"},
        {"tok-13-chars.tok-13-chars.", "<redacted><redacted>"},
        // With its header's name, by both rules.
        {"HTTP:1:HDR:CLI: authorization: Bearer tok-13-chars.", "HTTP:1:HDR:CLI: authorization: Bearer <redacted>"},
        {"authorization: Bearer other-token", "authorization: Bearer <redacted>"},
        // The proxy's credentials, in the channel's arguments.
        {"grpc.http_connect_headers=Proxy-Authorization:Basic YWxpY2U6czNjcmV0, grpc.x=1",
         "grpc.http_connect_headers=<redacted>, grpc.x=1"},
        {"headers: YWxpY2U6czNjcmV0", "headers: <redacted>"},
        // A part of a value is not the value.
        {"tok-13-chars", "tok-13-chars"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(library_record(c.message, secrets), c.expected);
    }
}

TEST(LibraryLog, KeepsTheValuesAddedLast) {
    SecretValues secrets;
    const auto value = [](std::size_t n) { return "value-" + std::to_string(n); };
    for (std::size_t n = 0; n < SecretValues::k_capacity; ++n) secrets.add(value(n));
    // Adding the first again makes it the newest: the second goes first.
    secrets.add(value(0));
    secrets.add(value(SecretValues::k_capacity));
    EXPECT_EQ(secrets.masked(value(0)), "<redacted>");
    EXPECT_EQ(secrets.masked(value(1)), value(1));
    for (std::size_t n = 2; n <= SecretValues::k_capacity; ++n) EXPECT_EQ(secrets.masked(value(n)), "<redacted>");
}

}  // namespace
}  // namespace orbo::controlplane
