/*
 * Tests scan_http_head, which reads an HTTP/1.x request head from raw bytes and returns an
 * HttpHeadScan. The scan holds a kind, a status for refusals, the bytes the head took, and for a
 * request its version, target and body length. verdict folds each scan into one string so a table
 * of heads can be checked line by line. One test shows a bad request line refused before the head
 * ends, and the last checks serialize_http_response's text for a refusal status.
 */
#include "auth/callback_http.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orbo::auth {
namespace {

using namespace std::string_literals;
using Kind = HttpHeadScan::Kind;

// What a scan makes of a head: its kind and status, and for a request the
// version it is read as and the length of its body ("chunked" when its end
// is not looked for).
std::string verdict(const HttpHeadScan& scan) {
    // Malformed shows only its status, and Unframed adds "and close" to it. The two size refusals
    // print a fixed 414 or 431 with "and close", whatever the status field holds.
    switch (scan.kind) {
        case Kind::Incomplete: return "incomplete";
        case Kind::Request:
            return scan.request.version + " body " +
                   (scan.body_length ? std::to_string(*scan.body_length) : std::string("chunked"));
        case Kind::Malformed: return std::to_string(scan.status);
        case Kind::Unframed: return std::to_string(scan.status) + " and close";
        case Kind::RequestLineTooLong: return "414 and close";
        case Kind::HeadTooLarge: return "431 and close";
    }
    // Reached only for a kind outside the listed enumerators.
    return "?";
}

// The request line and the header lines of a head, as RFC 9112 reads them:
// what it refuses is refused, by the status it gives.
TEST(CallbackHttp, HeadsAsRfc9112ReadsThem) {
    // The cases are built from these three pieces, each changing one thing in a head that is
    // otherwise valid.
    const std::string get = "GET /?token=t&exp=5 HTTP/1.1\r\n";
    const std::string host = "Host: 127.0.0.1:8080\r\n";
    const std::string end = "\r\n";
    struct Case {
        const char* name;
        std::string head;
        const char* verdict;
    };
    // Host is required from 1.1 on: 1.0 passes without it, while 1.2 is read as 1.1 and is refused
    // without it. A Content-Length list is accepted only when its members agree: "5, 5" reads as
    // 5, and "5, 6" is refused and closed.
    const Case cases[] = {
        {"plain", get + host + end, "HTTP/1.1 body 0"},
        // request-line = method SP request-target SP HTTP-version (3)
        {"two spaces after the method", "GET  /?token=t&exp=5 HTTP/1.1\r\n" + host + end, "400"},
        {"two spaces before the version", "GET /?token=t&exp=5  HTTP/1.1\r\n" + host + end, "400"},
        {"space before the method", " GET / HTTP/1.1\r\n" + host + end, "400"},
        {"space after the version", "GET / HTTP/1.1 \r\n" + host + end, "400"},
        {"tab for a space", "GET\t/ HTTP/1.1\r\n" + host + end, "400"},
        {"no target", "GET HTTP/1.1\r\n" + host + end, "400"},
        {"tab in the target", "GET /?token=t\tk&exp=5 HTTP/1.1\r\n" + host + end, "400"},
        {"control byte in the target", "GET /?token=t\x01k&exp=5 HTTP/1.1\r\n" + host + end, "400"},
        {"NUL in the target", "GET /?token=t\0k&exp=5 HTTP/1.1\r\n"s + host + end, "400"},
        {"DEL in the target", "GET /?token=t\x7Fk&exp=5 HTTP/1.1\r\n" + host + end, "400"},
        {"UTF-8 in the target", "GET /?token=t\xC3\xA9k&exp=5 HTTP/1.1\r\n" + host + end, "400"},
        {"bare CR in the target", "GET /?token=t\rk&exp=5 HTTP/1.1\r\n" + host + end, "400"},
        {"bare CR before the line end", "GET / HTTP/1.1\r\r\n" + host + end, "400"},
        {"visible marks browsers leave in a query", "GET /?token=a|b{c}^[d]`\"<e>#&exp=5 HTTP/1.1\r\n" + host + end,
         "HTTP/1.1 body 0"},
        // HTTP-version = "HTTP/" DIGIT "." DIGIT (2.3); a later 1.x is 1.1
        // (RFC 9110 2.5).
        {"HTTP/1.0 without a host", "GET / HTTP/1.0\r\n" + end, "HTTP/1.0 body 0"},
        {"HTTP/1.2", "GET / HTTP/1.2\r\n" + host + end, "HTTP/1.1 body 0"},
        {"HTTP/1.9", "GET / HTTP/1.9\r\n" + host + end, "HTTP/1.1 body 0"},
        {"HTTP/1.2 without a host", "GET / HTTP/1.2\r\n" + end, "400"},
        {"HTTP/0.9", "GET / HTTP/0.9\r\n" + host + end, "400"},
        {"HTTP/2.0", "GET / HTTP/2.0\r\n" + host + end, "400"},
        {"HTTP/3.0", "GET / HTTP/3.0\r\n" + host + end, "400"},
        {"HTTP/1.10", "GET / HTTP/1.10\r\n" + host + end, "400"},
        {"HTTP/1", "GET / HTTP/1\r\n" + host + end, "400"},
        {"version in lower case", "GET / http/1.1\r\n" + host + end, "400"},
        // field-line = field-name ":" OWS field-value OWS (5), the name a
        // token, the value of visible bytes, obs-text, spaces and tabs (RFC
        // 9110 5.5, 5.6.2).
        {"line without a colon", get + host + "X-Note\r\n" + end, "400"},
        {"empty name", get + host + ": a\r\n" + end, "400"},
        {"space in the name", get + host + "X Note: a\r\n" + end, "400"},
        {"separator in the name", get + host + "X(Note): a\r\n" + end, "400"},
        {"UTF-8 in the name", get + host + "X-N\xC3\xB6te: a\r\n" + end, "400"},
        {"bare CR in a value", get + host + "X-Note: a\rb\r\n" + end, "400"},
        {"bare CR at a value's end", get + host + "X-Note: a\r\r\n" + end, "400"},
        {"bare CR in the origin", get + host + "Origin: http://localhost:3000\r\r\n" + end, "400"},
        {"control byte in a value",
         get + host +
             "X-Note: a\x01"
             "b\r\n" +
             end,
         "400"},
        {"DEL in a value", get + host + "X-Note: a\x7F\r\n" + end, "400"},
        {"tab inside a value", get + host + "X-Note: a\tb\r\n" + end, "HTTP/1.1 body 0"},
        {"obs-text in a value", get + host + "X-Note: caf\xC3\xA9 \xFF\r\n" + end, "HTTP/1.1 body 0"},
        {"empty value", get + host + "X-Note:\r\n" + end, "HTTP/1.1 body 0"},
        // Host = uri-host [ ":" port ] (3.2, RFC 3986 3.2.2)
        {"host name without a port", get + "Host: localhost\r\n" + end, "HTTP/1.1 body 0"},
        {"host with an empty port", get + "Host: localhost:\r\n" + end, "HTTP/1.1 body 0"},
        {"IPv6 host", get + "Host: [::1]:8080\r\n" + end, "HTTP/1.1 body 0"},
        {"escaped host", get + "Host: a%2Db\r\n" + end, "HTTP/1.1 body 0"},
        {"space in the host", get + "Host: a b\r\n" + end, "400"},
        {"path in the host", get + "Host: a/b\r\n" + end, "400"},
        {"user in the host", get + "Host: u@a\r\n" + end, "400"},
        {"letters in the port", get + "Host: a:8o\r\n" + end, "400"},
        {"two ports", get + "Host: a:1:2\r\n" + end, "400"},
        {"unclosed IPv6 host", get + "Host: [::1\r\n" + end, "400"},
        {"empty IPv6 host", get + "Host: []\r\n" + end, "400"},
        {"broken escape in the host", get + "Host: a%2\r\n" + end, "400"},
        // Content-Length = 1*DIGIT (RFC 9110 8.6); framing (6.3)
        {"length", get + host + "Content-Length: 5\r\n" + end, "HTTP/1.1 body 5"},
        {"length with leading zeros", get + host + "Content-Length: 005\r\n" + end, "HTTP/1.1 body 5"},
        {"lengths that agree", get + host + "Content-Length: 5\r\ncontent-length: 5\r\n" + end, "HTTP/1.1 body 5"},
        {"a list of one length", get + host + "Content-Length: 5, 5\r\n" + end, "HTTP/1.1 body 5"},
        {"largest length", get + host + "Content-Length: 18446744073709551615\r\n" + end,
         "HTTP/1.1 body 18446744073709551615"},
        {"lengths that differ", get + host + "Content-Length: 5\r\nContent-Length: 6\r\n" + end, "400 and close"},
        {"a list of lengths that differ", get + host + "Content-Length: 5, 6\r\n" + end, "400 and close"},
        {"signed length", get + host + "Content-Length: +5\r\n" + end, "400 and close"},
        {"negative length", get + host + "Content-Length: -5\r\n" + end, "400 and close"},
        {"hexadecimal length", get + host + "Content-Length: 0x5\r\n" + end, "400 and close"},
        {"length and a word", get + host + "Content-Length: 5 bytes\r\n" + end, "400 and close"},
        {"empty length", get + host + "Content-Length:\r\n" + end, "400 and close"},
        {"empty element of a length list", get + host + "Content-Length: 5,\r\n" + end, "400 and close"},
        {"length past 64 bits", get + host + "Content-Length: 18446744073709551616\r\n" + end, "400 and close"},
        {"bad length after a bad line", get + host + "X Note: a\r\nContent-Length: x\r\n" + end, "400 and close"},
        // Transfer-Encoding = #transfer-coding (6.1): chunked once and last;
        // a final coding that is not chunked leaves the body's end unknown
        // (6.3: 400); a coding the server does not know before a final
        // chunked is not implemented.
        {"chunked", get + host + "Transfer-Encoding: chunked\r\n" + end, "HTTP/1.1 body chunked"},
        {"chunked in capitals", get + host + "Transfer-Encoding: CHUNKED\r\n" + end, "HTTP/1.1 body chunked"},
        {"chunked, with empty list elements", get + host + "Transfer-Encoding: , chunked ,\r\n" + end,
         "HTTP/1.1 body chunked"},
        {"chunked over a length", get + host + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n" + end,
         "HTTP/1.1 body chunked"},
        {"chunked in HTTP/1.0", "GET / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n" + end, "HTTP/1.0 body chunked"},
        {"unknown coding", get + host + "Transfer-Encoding: foo\r\n" + end, "400 and close"},
        {"gzip", get + host + "Transfer-Encoding: gzip\r\n" + end, "400 and close"},
        {"gzip, then chunked", get + host + "Transfer-Encoding: gzip, chunked\r\n" + end, "501 and close"},
        {"chunked, then gzip", get + host + "Transfer-Encoding: chunked, gzip\r\n" + end, "400 and close"},
        {"chunked, then gzip on the next line",
         get + host + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n" + end, "400 and close"},
        {"gzip, then chunked on the next line",
         get + host + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n" + end, "501 and close"},
        {"chunked, then an unknown coding with a parameter",
         get + host + "Transfer-Encoding: chunked, foo;q=1\r\n" + end, "400 and close"},
        {"chunked, then gzip, then chunked", get + host + "Transfer-Encoding: chunked, gzip, chunked\r\n" + end,
         "400 and close"},
        {"chunked with a parameter", get + host + "Transfer-Encoding: chunked;x=1\r\n" + end, "501 and close"},
        {"chunked twice", get + host + "Transfer-Encoding: chunked, chunked\r\n" + end, "400 and close"},
        {"chunked on two lines", get + host + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n" + end,
         "400 and close"},
        {"no coding", get + host + "Transfer-Encoding:\r\n" + end, "400 and close"},
        {"chunked over a bad length", get + host + "Transfer-Encoding: chunked\r\nContent-Length: x\r\n" + end,
         "400 and close"},
    };
    // An accepted head, or one refused for its framing, is taken to its very end, blank line
    // included. The target is filled only for an accepted request.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto scan = scan_http_head(c.head);
        EXPECT_EQ(verdict(scan), c.verdict);
        if (scan.kind == Kind::Request || scan.kind == Kind::Unframed) {
            EXPECT_EQ(scan.length, c.head.size());
        }
        if (scan.kind != Kind::Request) {
            EXPECT_TRUE(scan.request.target.empty());
        }
    }
}

// A refused request line is answered before the rest of its head has come.
TEST(CallbackHttp, ARefusedRequestLineIsAnsweredAtOnce) {
    // Unlike the table's heads, this one lacks its closing blank line, yet it is already refused.
    // The length 17 is "GET  / HTTP/1.1", 15 bytes, plus the CRLF.
    const auto scan = scan_http_head("GET  / HTTP/1.1\r\nHost: x\r\n");
    EXPECT_EQ(scan.kind, Kind::Malformed);
    EXPECT_EQ(scan.status, 400);
    EXPECT_EQ(scan.length, 17u);
}

TEST(CallbackHttp, RefusalsNameTheirStatus) {
    // Given no headers and no body, the serializer adds the reason phrase, the Connection: close
    // the caller chose, and a zero Content-Length.
    HttpResponse response{501, {}, {}};
    EXPECT_EQ(serialize_http_response(response, "GET", HttpConnectionHeader::Close),
              "HTTP/1.1 501 Not Implemented\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
}

}  // namespace
}  // namespace orbo::auth
