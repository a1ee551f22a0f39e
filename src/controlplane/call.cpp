#include "controlplane/call.hpp"

#include <fmt/format.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>

// The flags of the last message a call received. grpc 1.51 exports this
// accessor but declares it only in its internal headers; nothing public tells
// whether a message came with the compressed flag.
std::uint32_t grpc_call_test_only_get_message_flags(grpc_call* call);

namespace orbo::controlplane {
namespace {

// The flag the library sets on a received message whose compressed flag was
// set and which no decompression undid (GRPC_WRITE_INTERNAL_COMPRESS).
constexpr std::uint32_t k_still_compressed = 0x80000000u;

grpc::ByteBuffer to_byte_buffer(const std::string& bytes) {
    grpc::Slice slice(bytes);
    return grpc::ByteBuffer(&slice, 1);
}

std::string from_byte_buffer(const grpc::ByteBuffer& buffer) {
    std::vector<grpc::Slice> slices;
    std::string out;
    if (!buffer.Dump(&slices).ok()) return out;
    out.reserve(buffer.Length());
    for (const auto& slice : slices) out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
    return out;
}

void append_metadata(Metadata& out, const std::multimap<grpc::string_ref, grpc::string_ref>& in) {
    for (const auto& [key, value] : in)
        out.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
}

GrpcStatus cancelled_status() { return GrpcStatus(Code::Cancelled, util::k_cancelled_message); }

// Drives one call on a private completion queue, polling the cancel token
// between events. The call's status is asked for before anything is sent:
// the request headers are held back (corked) and leave with the first
// message, so the status request is already pending below the library when
// a stream fails before any byte left, even when the connection fails it
// at once (a GOAWAY the channel has not acted on yet). The library then sees
// the status of a stream the server never saw and sends it again on its own
// (its transparent retry). Asked for after the headers, the status of such a
// stream can arrive too late for that, and the call would fail though the
// server never saw it. The other operations run one at a time.
class CallDriver {
public:
    CallDriver(grpc::ClientContext& context, const util::CancelToken& cancel) : m_context(context), m_cancel(cancel) {}
    CallDriver(const CallDriver&) = delete;
    CallDriver& operator=(const CallDriver&) = delete;
    ~CallDriver() {
        m_queue.Shutdown();
        void* tag = nullptr;
        bool ok = false;
        while (m_queue.Next(&tag, &ok)) {}
    }

    grpc::CompletionQueue* queue() { return &m_queue; }
    [[nodiscard]] bool cancelled() const { return m_cancelled; }
    void* operation_tag() { return &m_operation; }
    void* status_tag() { return &m_status; }

    // Waits for the one pending operation and returns its success flag.
    bool await() { return await(m_operation); }

    // Waits for the call's status.
    void await_status() { await(m_status); }

    void abort_call() {
        m_cancelled = true;
        m_context.TryCancel();
    }

private:
    struct Pending {
        bool done = false;
        bool ok = false;
    };

    bool await(Pending& awaited) {
        while (!awaited.done) {
            void* got = nullptr;
            bool ok = false;
            const auto deadline = std::chrono::system_clock::now() + util::CancelToken::k_poll_interval;
            switch (m_queue.AsyncNext(&got, &ok, deadline)) {
                case grpc::CompletionQueue::GOT_EVENT: {
                    auto& pending = *static_cast<Pending*>(got);
                    pending.done = true;
                    pending.ok = ok;
                    break;
                }
                case grpc::CompletionQueue::SHUTDOWN: return false;
                case grpc::CompletionQueue::TIMEOUT: break;
            }
            if (!m_cancelled && m_cancel.cancelled()) abort_call();
        }
        awaited.done = false;
        return awaited.ok;
    }

    grpc::CompletionQueue m_queue;
    grpc::ClientContext& m_context;
    const util::CancelToken& m_cancel;
    Pending m_operation;
    Pending m_status;
    bool m_cancelled = false;
};

// Why the reply message just read may not be taken, if it may not.
std::optional<GrpcStatus> reply_message_error(grpc::ClientContext& context, const grpc::ByteBuffer& message) {
    // Only identity is accepted, so the library decompresses nothing: a
    // message flagged as compressed came without an encoding to undo it (or
    // with identity), and its bytes are not the message.
    if ((grpc_call_test_only_get_message_flags(context.c_call()) & k_still_compressed) != 0) {
        return GrpcStatus(Code::Internal,
                          "protocol error: received message with compressed-flag but no grpc-encoding was specified");
    }
    if (message.Length() > k_max_reply_size) {
        return GrpcStatus(Code::OutOfRange,
                          fmt::format("Error, decoded message length too large: found {} bytes, the limit is: {} bytes",
                                      message.Length(), k_max_reply_size));
    }
    return std::nullopt;
}

std::optional<GrpcStatus> readiness_error(const Channel& channel) {
    const auto state = channel.handle()->GetState(false);
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
        return GrpcStatus(Code::Unknown, "Service was not ready: transport error");
    }
    return std::nullopt;
}

RawResult drive_call(const Channel& channel, const std::string& path, const MessageSource& source,
                     const Metadata& metadata, const util::CancelToken& cancel) {
    if (cancel.cancelled()) return std::unexpected(cancelled_status());
    if (auto error = readiness_error(channel)) return std::unexpected(*error);

    grpc::ClientContext context;
    for (const auto& [key, value] : metadata) context.AddMetadata(key, value);
    context.set_initial_metadata_corked(true);
    grpc::GenericStub stub(channel.handle());
    CallDriver driver(context, cancel);
    auto stream = stub.PrepareCall(&context, path, driver.queue());
    if (!stream) return std::unexpected(GrpcStatus(Code::Unknown, "Service was not ready: transport error"));

    std::optional<GrpcStatus> failure;
    grpc::Status status;
    // Corked, starting the call sends nothing and completes no tag.
    stream->StartCall(nullptr);
    stream->Finish(&status, driver.status_tag());
    bool open = true;
    while (open && !driver.cancelled()) {
        auto next = source();
        if (!next) {
            // Half-closing here would tell the server the stream is complete.
            failure = GrpcStatus(Code::Cancelled, next.error().message());
            driver.abort_call();
            break;
        }
        if (!*next) {
            stream->WritesDone(driver.operation_tag());
            driver.await();
            break;
        }
        stream->Write(to_byte_buffer(**next), driver.operation_tag());
        open = driver.await();
    }

    grpc::ByteBuffer reply;
    bool got_reply = false;
    if (!driver.cancelled()) {
        stream->Read(&reply, driver.operation_tag());
        got_reply = driver.await();
        if (got_reply) failure = reply_message_error(context, reply);
        // The reply is the first message. The status comes only after the
        // last one, so any that a server sends beyond it are read (and
        // checked like the first) and dropped: left unread, they would keep
        // Finish() waiting forever.
        grpc::ByteBuffer dropped;
        while (got_reply && !failure && !driver.cancelled()) {
            dropped.Clear();
            stream->Read(&dropped, driver.operation_tag());
            if (!driver.await()) break;
            failure = reply_message_error(context, dropped);
        }
        if (failure) driver.abort_call();
    }

    driver.await_status();

    if (failure) return std::unexpected(*failure);
    if (driver.cancelled()) return std::unexpected(cancelled_status());
    if (!status.ok()) {
        Metadata trailers;
        append_metadata(trailers, context.GetServerTrailingMetadata());
        return std::unexpected(GrpcStatus(code_from_number(status.error_code()), status.error_message(),
                                          status.error_details(), std::move(trailers)));
    }
    if (!got_reply) return std::unexpected(GrpcStatus(Code::Internal, "Missing response message."));
    RawReply out;
    out.message = from_byte_buffer(reply);
    append_metadata(out.metadata, context.GetServerInitialMetadata());
    append_metadata(out.metadata, context.GetServerTrailingMetadata());
    return out;
}

// How a call that returned `result` ended for its connection: Unavailable is
// the library's status for a call whose connection failed or broke. A caller
// that gave up waiting may have given up on a connection the network forgot
// (its own bound came before the kernel's): that one is not trusted either.
CallEnd end_of(const RawResult& result, const util::CancelToken& cancel) {
    if (result) return CallEnd::Answered;
    if (result.error().code() == Code::Unavailable) return CallEnd::ConnectionLost;
    if (result.error().code() == Code::Cancelled && cancel.cancelled()) return CallEnd::Cancelled;
    return CallEnd::Answered;
}

// The call, recorded on its connection's use.
RawResult run_call(const Channel& channel, const std::string& path, const MessageSource& source,
                   const Metadata& metadata, const util::CancelToken& cancel) {
    const auto& use = channel.use();
    if (!use) return drive_call(channel, path, source, metadata, cancel);
    use->call_started(connection_clock_now(), &cancel);
    RawResult result = drive_call(channel, path, source, metadata, cancel);
    use->call_ended(connection_clock_now(), end_of(result, cancel), &cancel);
    return result;
}

}  // namespace

RawResult unary_call(const Channel& channel, const std::string& path, const std::string& request,
                     const Metadata& metadata, const util::CancelToken& cancel) {
    bool sent = false;
    const MessageSource one = [&]() -> util::Result<std::optional<std::string>> {
        if (sent) return std::optional<std::string>();
        sent = true;
        return std::optional<std::string>(request);
    };
    return run_call(channel, path, one, metadata, cancel);
}

RawResult client_streaming_call(const Channel& channel, const std::string& path, const MessageSource& source,
                                const Metadata& metadata, const util::CancelToken& cancel) {
    return run_call(channel, path, source, metadata, cancel);
}

RawResult ClientChannel::unary(const std::string& path, const std::string& request) const {
    if (auto error = readiness_error(m_channel)) return std::unexpected(*error);
    Metadata metadata;
    if (auto intercepted = m_interceptor.call(metadata); !intercepted) return std::unexpected(intercepted.error());
    return unary_call(m_channel, path, request, metadata, m_cancel);
}

RawResult ClientChannel::client_streaming(const std::string& path, const MessageSource& source) const {
    if (auto error = readiness_error(m_channel)) return std::unexpected(*error);
    Metadata metadata;
    if (auto intercepted = m_interceptor.call(metadata); !intercepted) return std::unexpected(intercepted.error());
    return client_streaming_call(m_channel, path, source, metadata, m_cancel);
}

}  // namespace orbo::controlplane
