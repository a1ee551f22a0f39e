#pragma once
// Calls over a control-plane channel with raw message bytes: one unary call,
// or a client-streamed call (many request messages, one reply).
//
// The calling sequence: the channel must be usable ("Service was not ready:
// ..." otherwise), the interceptor adds the bearer token, the request goes out
// uncompressed, and the reply is checked: a status other than OK is the
// result; no reply message is Internal "Missing response message."; a reply
// message flagged as compressed is Internal "protocol error: received message
// with compressed-flag but no grpc-encoding was specified" (only identity is
// accepted); a reply message above 4 MiB is OutOfRange; messages after the
// first are read, checked the same way and dropped. Nothing the server may
// have seen is sent again (a request it never saw, the library sends on the
// next connection itself). A cancelled token abandons the call within one
// poll interval with Cancelled "Operation cancelled".

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "controlplane/auth_interceptor.hpp"
#include "controlplane/channel.hpp"
#include "controlplane/status.hpp"
#include "util/cancel.hpp"
#include "util/error.hpp"

namespace orbo::controlplane {

inline constexpr std::size_t k_max_reply_size = 4 * 1024 * 1024;

struct RawReply {
    std::string message;
    Metadata metadata;  // reply headers merged with trailers
};
using RawResult = std::expected<RawReply, GrpcStatus>;

// The request messages of a client stream: each call yields the next message,
// std::nullopt after the last one, or an error. An error cancels the call (the
// server never sees a complete stream) and the call fails with Cancelled and
// the error's message.
using MessageSource = std::function<util::Result<std::optional<std::string>>()>;

RawResult unary_call(const Channel& channel, const std::string& path, const std::string& request,
                     const Metadata& metadata, const util::CancelToken& cancel);
RawResult client_streaming_call(const Channel& channel, const std::string& path, const MessageSource& source,
                                const Metadata& metadata, const util::CancelToken& cancel);

// What every service client is built over: the channel, the interceptor that
// carries the token, and the token that cancels the operation's calls.
class ClientChannel {
public:
    ClientChannel(Channel channel, AuthInterceptor interceptor, util::CancelToken cancel = {})
        : m_channel(std::move(channel)), m_interceptor(std::move(interceptor)), m_cancel(std::move(cancel)) {}

    [[nodiscard]] RawResult unary(const std::string& path, const std::string& request) const;
    [[nodiscard]] RawResult client_streaming(const std::string& path, const MessageSource& source) const;

    [[nodiscard]] const Channel& channel() const { return m_channel; }

private:
    Channel m_channel;
    AuthInterceptor m_interceptor;
    util::CancelToken m_cancel;
};

}  // namespace orbo::controlplane
