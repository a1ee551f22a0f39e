/*
 * Tests ClientChannel calls against a FakeGrpcServer. The cases cover unary and client-streaming
 * calls, the bearer token added by AuthInterceptor, how replies and statuses become results, the
 * reply size limit, how each call's end is recorded on its connection, cancellation through a
 * CancelToken, and a channel whose server is gone. connect builds every client the same way, from
 * get_channel, an interceptor holding the token, and an optional cancel token. The server records
 * each call it receives (method, messages, metadata, whether it was cancelled). Tests wait with
 * wait_for_calls before reading those records, because recording can finish after the client
 * already has its result.
 */
#include "controlplane/call.hpp"

#include <grpcpp/channel.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "controlplane/auth_interceptor.hpp"
#include "support/canceller.hpp"
#include "support/fake_grpc_server.hpp"

namespace orbo::controlplane {
namespace {

using testing::Canceller;
using testing::FakeGrpcServer;
using testing::FakeReply;

constexpr const char* k_method = "/public.space.v1.SpaceService/ListSpaces";

// A channel that cannot be created throws, and gtest reports the uncaught exception as a failure
// of the current test.
ClientChannel connect(const FakeGrpcServer& server, std::string token, util::CancelToken cancel = {}) {
    auto channel = get_channel(server.url());
    if (!channel) throw std::runtime_error(channel.error().report());
    return ClientChannel(std::move(*channel), AuthInterceptor(std::move(token)), std::move(cancel));
}

// Collects every value stored under the key, in the multimap's order, so a test can tell a single
// header from a repeated or missing one.
std::vector<std::string> values_of(const testing::FakeMetadata& metadata, const std::string& key) {
    std::vector<std::string> out;
    auto [first, last] = metadata.equal_range(key);
    for (auto it = first; it != last; ++it) out.push_back(it->second);
    return out;
}

TEST(Call, UnaryCallCarriesTheBearerTokenAndYieldsTheReply) {
    FakeGrpcServer server;
    FakeReply reply = FakeReply::ok(
        std::string("\x0a\x03"
                    "abc",
                    5));
    // Initial and trailing metadata both end up in the result's single metadata map.
    reply.initial_metadata = {{"x-initial", "1"}};
    reply.trailing_metadata = {{"x-trailing", "2"}};
    server.on(k_method, reply);
    const auto client = connect(server, "tok-123");

    // The three-byte request needs its explicit length, like the five-byte reply above.
    auto result = client.unary(k_method, std::string("\x0a\x01x", 3));
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->message, std::string("\x0a\x03"
                                           "abc",
                                           5));
    EXPECT_EQ(values_of(result->metadata, "x-initial"), std::vector<std::string>{"1"});
    EXPECT_EQ(values_of(result->metadata, "x-trailing"), std::vector<std::string>{"2"});

    ASSERT_TRUE(server.wait_for_calls(1));
    const auto calls = server.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, k_method);
    EXPECT_EQ(calls[0].messages, std::vector<std::string>{std::string("\x0a\x01x", 3)});
    EXPECT_EQ(values_of(calls[0].metadata, "authorization"), std::vector<std::string>{"Bearer tok-123"});
    // No grpc-encoding header reached the server, so the request went out uncompressed.
    EXPECT_TRUE(values_of(calls[0].metadata, "grpc-encoding").empty());
}

// A call's end is recorded on its connection: an answer keeps it in use;
// Unavailable (a connection that failed or broke), and a caller that gave up
// waiting, leave it untrusted.
TEST(Call, CallsAreRecordedOnTheirConnection) {
    struct Case {
        const char* name;
        FakeReply reply;
        bool caller_cancels;
        Standing after;
    };
    const Case cases[] = {
        {"answered", FakeReply::ok("x"), false, Standing::Trusted},
        {"refused by the server", FakeReply::status(grpc::StatusCode::PERMISSION_DENIED, "no"), false,
         Standing::Trusted},
        {"cancelled by the server", FakeReply::status(grpc::StatusCode::CANCELLED, "no"), false, Standing::Trusted},
        {"unavailable", FakeReply::status(grpc::StatusCode::UNAVAILABLE, "down"), false, Standing::Lost},
        {"cancelled by its caller", FakeReply::held(), true, Standing::Cancelled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeGrpcServer server;
        server.on(k_method, c.reply);
        util::CancelToken cancel;
        const auto client = connect(server, "tok", cancel);
        const auto& use = client.channel().use();
        ASSERT_TRUE(use);
        // Made long ago: only the call can have kept it in use.
        use->call_started(connection_clock_now() - std::chrono::minutes(10));
        use->call_ended(connection_clock_now() - std::chrono::minutes(9), CallEnd::Answered);
        ASSERT_EQ(use->standing(connection_clock_now()), Standing::Idle);
        std::optional<Canceller> canceller;
        // The Canceller cancels the token once the held call has reached the server, so the
        // cancellation lands while the call is waiting.
        if (c.caller_cancels) canceller.emplace(cancel, [&] { return server.wait_for_arrivals(1); });
        (void)client.unary(k_method, "");
        if (canceller) {
            EXPECT_TRUE(canceller->reached());
        }
        // Any server status other than UNAVAILABLE leaves the connection Trusted, including
        // CANCELLED sent by the server; only a caller's own cancellation gives Cancelled.
        EXPECT_EQ(use->standing(connection_clock_now()), c.after);
    }
}

TEST(Call, RepliesBecomeStatuses) {
    FakeGrpcServer server;
    FakeReply not_found = FakeReply::status(grpc::StatusCode::NOT_FOUND, "no such space");
    // The details and trailing metadata are checked at the end, on a second call to the same
    // method.
    not_found.status_details = std::string("\x08\x05", 2);
    not_found.trailing_metadata = {{"x-reason", "gone"}};
    server.on("/s/NotFound", not_found);
    // A reply with no message at all becomes Internal, while an empty message is Ok with zero
    // bytes.
    server.on("/s/Empty", FakeReply::ok_without_message());
    server.on("/s/EmptyMessage", FakeReply::ok(""));
    // A reply of exactly k_max_reply_size is accepted; one byte more fails. The message below
    // shows the limit as 4194304 bytes (4 MiB), with 4194305 found.
    server.on("/s/Limit", FakeReply::ok(std::string(k_max_reply_size, 'x')));
    server.on("/s/OverLimit", FakeReply::ok(std::string(k_max_reply_size + 1, 'x')));
    const auto client = connect(server, "tok");

    struct Case {
        const char* method;
        std::optional<std::size_t> reply_size;
        Code code;
        std::string message;
    };
    const Case cases[] = {
        {"/s/NotFound", std::nullopt, Code::NotFound, "no such space"},
        {"/s/Empty", std::nullopt, Code::Internal, "Missing response message."},
        {"/s/EmptyMessage", 0, Code::Ok, ""},
        {"/s/Limit", k_max_reply_size, Code::Ok, ""},
        {"/s/OverLimit", std::nullopt, Code::OutOfRange,
         "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes"},
        {"/s/Unscripted", std::nullopt, Code::Unimplemented, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        auto result = client.unary(c.method, "");
        if (c.reply_size) {
            ASSERT_TRUE(result) << result.error().display();
            EXPECT_EQ(result->message.size(), *c.reply_size);
            continue;
        }
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code(), c.code);
        EXPECT_EQ(result.error().message(), c.message);
    }
    auto detailed = client.unary("/s/NotFound", "");
    ASSERT_FALSE(detailed);
    EXPECT_EQ(detailed.error().details(), std::string("\x08\x05", 2));
    EXPECT_EQ(detailed.error().metadata().count("x-reason"), 1u);
}

TEST(Call, TokensThatAreNoHeaderValueAreRefusedBeforeSending) {
    FakeGrpcServer server;
    server.on(k_method, FakeReply::ok(""));
    for (const std::string& token :
         std::vector<std::string>{"line\nfeed", "tab\there", "caf\xc3\xa9", std::string("nul\0", 4), "del\x7f"}) {
        SCOPED_TRACE(token);
        const auto client = connect(server, token);
        auto result = client.unary(k_method, "");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code(), Code::InvalidArgument);
        EXPECT_EQ(result.error().message(), "Failed to parse authorization header");
        EXPECT_TRUE(result.error().details().empty());
        EXPECT_TRUE(result.error().metadata().empty());
    }
    // Refused tokens never reached the server.
    EXPECT_TRUE(server.calls().empty());

    // Visible ASCII and the space pass; an empty token sends the bare prefix.
    for (const std::string token : {"", "a b~!", "eyJhbGciOiJIUzI1NiJ9.e30.sig"}) {
        SCOPED_TRACE(token);
        auto result = connect(server, token).unary(k_method, "");
        ASSERT_TRUE(result) << result.error().display();
    }
    // Three calls were recorded; index 0 is the empty token, so the checked indices 1 and 2 are
    // the others in order.
    ASSERT_TRUE(server.wait_for_calls(3));
    const auto calls = server.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(values_of(calls[1].metadata, "authorization"), std::vector<std::string>{"Bearer a b~!"});
    EXPECT_EQ(values_of(calls[2].metadata, "authorization"),
              std::vector<std::string>{"Bearer eyJhbGciOiJIUzI1NiJ9.e30.sig"});
}

TEST(Call, InterceptorReplacesAnEarlierAuthorization) {
    Metadata metadata{{"authorization", "Bearer old"}, {"authorization", "Basic x"}, {"x-other", "kept"}};
    // Every earlier authorization entry, whatever its scheme, is removed and one Bearer entry is
    // added; other keys stay.
    ASSERT_TRUE(AuthInterceptor("new").call(metadata));
    EXPECT_EQ(metadata, (Metadata{{"authorization", "Bearer new"}, {"x-other", "kept"}}));

    Metadata untouched{{"authorization", "Bearer old"}};
    // A refused token returns false and leaves the metadata exactly as it was.
    EXPECT_FALSE(AuthInterceptor("bad\r").call(untouched));
    EXPECT_EQ(untouched, (Metadata{{"authorization", "Bearer old"}}));
}

TEST(Call, CancellingAbandonsAPendingCallPromptly) {
    FakeGrpcServer server;
    server.on(k_method, FakeReply::held());
    util::CancelToken cancel;
    const auto client = connect(server, "tok", cancel);
    Canceller canceller(cancel, [&] { return server.wait_for_arrivals(1); });
    const auto started = std::chrono::steady_clock::now();
    auto result = client.unary(k_method, "request");
    EXPECT_TRUE(canceller.reached());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), Code::Cancelled);
    EXPECT_EQ(result.error().message(), "Operation cancelled");
    // The two-second bound shows the call returned soon after the cancel, rather than waiting for
    // the held reply.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    ASSERT_TRUE(server.wait_for_calls(1));
    // The server also saw the call as cancelled.
    EXPECT_TRUE(server.calls()[0].cancelled);

    // A token cancelled beforehand sends nothing: a call sent anyway would
    // be held, then given up, and end on the server.
    auto again = client.unary(k_method, "request");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code(), Code::Cancelled);
    // Waits 200 ms for a second call and expects none to arrive.
    EXPECT_FALSE(server.wait_for_calls(2, std::chrono::milliseconds(200)));
}

TEST(Call, ClientStreamSendsEveryMessageInOrder) {
    FakeGrpcServer server;
    server.on("/s/Upload", FakeReply::ok("done"));
    const auto client = connect(server, "tok");
    // Two 64 KiB chunks and a short tail, so the stream carries more than one large message.
    const std::vector<std::string> chunks{std::string(65536, 'a'), std::string(65536, 'b'), "tail"};
    std::size_t next = 0;
    auto result = client.client_streaming("/s/Upload", [&]() -> util::Result<std::optional<std::string>> {
        // Returning an empty optional ends the stream normally.
        if (next == chunks.size()) return std::optional<std::string>();
        return std::optional<std::string>(chunks[next++]);
    });
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->message, "done");
    ASSERT_TRUE(server.wait_for_calls(1));
    const auto call = server.calls()[0];
    EXPECT_EQ(call.messages, chunks);
    EXPECT_FALSE(call.cancelled);
    EXPECT_EQ(values_of(call.metadata, "authorization"), std::vector<std::string>{"Bearer tok"});
}

TEST(Call, AFailingSourceCancelsTheStreamInsteadOfEndingIt) {
    FakeGrpcServer server;
    server.on("/s/Upload", FakeReply::ok("done"));
    const auto client = connect(server, "tok");
    int produced = 0;
    auto result = client.client_streaming("/s/Upload", [&]() -> util::Result<std::optional<std::string>> {
        // The third request for a chunk fails, after two chunks were produced.
        if (produced == 2) return util::fail("Input/output error (os error 5)");
        ++produced;
        return std::optional<std::string>("chunk");
    });
    ASSERT_FALSE(result);
    // The source's error text is kept, but the code is Cancelled.
    EXPECT_EQ(result.error().code(), Code::Cancelled);
    EXPECT_EQ(result.error().message(), "Input/output error (os error 5)");
    ASSERT_TRUE(server.wait_for_calls(1));
    const auto call = server.calls()[0];
    EXPECT_TRUE(call.cancelled);
    // The test allows fewer than two messages to have arrived, since the stream was cancelled
    // rather than closed.
    EXPECT_LE(call.messages.size(), 2u);
}

// Cancels `cancel` unless disarmed within `after`: a call that would wait
// forever then ends as cancelled and the test fails instead of hanging.
class Watchdog {
public:
    // The thread waits up to `after` on a condition variable tied to its stop token. The predicate
    // is always false, so only a timeout or a stop request ends the wait. Destroying the jthread
    // requests stop and joins, which is how the watchdog is disarmed. cancel is captured by
    // reference, so the token must outlive the watchdog; in the test it is declared first and
    // therefore destroyed last.
    Watchdog(util::CancelToken& cancel, std::chrono::seconds after)
        : m_thread([&cancel, after](std::stop_token stop) {
              std::mutex mutex;
              std::condition_variable_any woken;
              std::unique_lock lock(mutex);
              woken.wait_for(lock, stop, after, [] { return false; });
              if (!stop.stop_requested()) cancel.cancel();
          }) {}

private:
    std::jthread m_thread;
};

TEST(Call, MessagesAfterTheFirstAreReadAndDropped) {
    FakeGrpcServer server;
    FakeReply two = FakeReply::ok("first");
    // The server sends more than one message; the client keeps the first and reads past the rest.
    two.more_messages = {"second"};
    FakeReply three_then_not_found = FakeReply::status(grpc::StatusCode::NOT_FOUND, "gone");
    three_then_not_found.message = "first";
    // A status that follows extra messages still decides the result.
    three_then_not_found.more_messages = {"second", "third"};
    FakeReply oversized_second = FakeReply::ok("first");
    // An extra message over the size limit still fails the call with OutOfRange, even though the
    // first message was kept.
    oversized_second.more_messages = {std::string(k_max_reply_size + 1, 'x')};
    server.on("/s/Two", two);
    server.on("/s/ThreeThenNotFound", three_then_not_found);
    server.on("/s/OversizedSecond", oversized_second);

    struct Case {
        const char* method;
        Code code;
        std::string message;  // the reply message when the code is Ok, else the status message
    };
    const Case cases[] = {
        {"/s/Two", Code::Ok, "first"},
        {"/s/ThreeThenNotFound", Code::NotFound, "gone"},
        {"/s/OversizedSecond", Code::OutOfRange,
         "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes"},
    };
    enum class Kind { Unary, ClientStreaming };
    for (const Kind kind : {Kind::Unary, Kind::ClientStreaming}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.method) + (kind == Kind::Unary ? " unary" : " client streaming"));
            util::CancelToken cancel;
            Watchdog watchdog(cancel, std::chrono::seconds(10));
            const auto client = connect(server, "tok", cancel);
            int sent = 0;
            // Both kinds run the same cases; the streaming source sends two chunks, then ends.
            auto result = kind == Kind::Unary
                              ? client.unary(c.method, "request")
                              : client.client_streaming(c.method, [&]() -> util::Result<std::optional<std::string>> {
                                    if (sent == 2) return std::optional<std::string>();
                                    ++sent;
                                    return std::optional<std::string>("chunk");
                                });
            if (c.code == Code::Ok) {
                ASSERT_TRUE(result) << result.error().display();
                EXPECT_EQ(result->message, c.message);
                continue;
            }
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().code(), c.code);
            EXPECT_EQ(result.error().message(), c.message);
        }
    }
}

TEST(Call, AFailedChannelIsNotReady) {
    auto server = std::make_unique<FakeGrpcServer>();
    const auto client = connect(*server, "tok");
    // The server is destroyed after the channel was made, so the channel can no longer connect.
    server.reset();
    const auto& handle = client.channel().handle();
    const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(10);
    // GetState(true) also asks the channel to try to connect. The loop waits for state changes
    // until TRANSIENT_FAILURE, bounded by the ten-second deadline.
    auto state = handle->GetState(true);
    while (state != GRPC_CHANNEL_TRANSIENT_FAILURE && std::chrono::system_clock::now() < deadline) {
        handle->WaitForStateChange(state, deadline);
        state = handle->GetState(true);
    }
    ASSERT_EQ(state, GRPC_CHANNEL_TRANSIENT_FAILURE);
    auto result = client.unary(k_method, "");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), Code::Unknown);
    // A call on a channel in that state fails with Unknown and a "not ready" message.
    EXPECT_EQ(result.error().message(), "Service was not ready: transport error");
}

}  // namespace
}  // namespace orbo::controlplane
