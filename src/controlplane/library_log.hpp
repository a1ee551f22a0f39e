#pragma once
// What orbo's log shows of the gRPC library's own records (its diagnostics
// and, with GRPC_TRACE, its traces) and of the reasons it gives: the one home
// of their redaction. The library traces the bytes each connection reads and
// writes, the headers of calls and its channels' arguments: no byte the
// transport carries and no credential may reach a log.

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orbo::controlplane {

// The credentials this process hands to the library, left out of its records
// by value: a record can quote one without the name of its header (the
// library keeps a short header value apart from its name). Thread-safe; keeps
// the `k_capacity` values added last.
class SecretValues {
public:
    static constexpr std::size_t k_capacity = 16;

    // Adds `value` (an empty one is ignored).
    void add(std::string_view value);

    // `text` with each value replaced by "<redacted>", as text and as the
    // library prints bytes in hex: two digits a byte, in either case, with or
    // without a blank between them.
    [[nodiscard]] std::string masked(std::string text) const;

private:
    struct Value {
        std::vector<std::string> forms;  // the value itself first
    };
    mutable std::mutex m_lock;
    std::vector<Value> m_values;  // oldest first
};

// The process's values: the bearer token of each call (AuthInterceptor) and
// the proxy's Proxy-Authorization credentials (the channel). A forked child
// starts with none and adds those its own calls send.
SecretValues& library_secrets();

// `text` with every credential the gRPC library may print replaced by
// "<redacted>", also where the text shows bytes as hex: the token after
// "Bearer " and "Basic " (any case), and the value of the channel argument
// "grpc.http_connect_headers" (the proxy's Proxy-Authorization). The
// library's own diagnostics and traces quote request headers, channel
// arguments and the bytes written; no credential may reach a log.
std::string redact_credentials(std::string_view text);

// The message of one record of the library as orbo logs it:
// - in a record of the bytes a connection read or wrote (the tcp and
//   secure_endpoint tracers: "READ DATA: ", "WRITE 0x55d0c8a3e2b0: ", then
//   the bytes in hex and quoted as text), the bytes are replaced by their
//   number, "<N bytes>": the record keeps its place, its direction and the
//   size, and nothing the connection carried;
// - every value of `secrets` is left out (SecretValues::masked);
// - then every credential that a header or argument names is left out
//   (redact_credentials), where the library prints a header value as
//   text or as a dump of its bytes alike.
std::string library_record(std::string_view message, const SecretValues& secrets);

}  // namespace orbo::controlplane
