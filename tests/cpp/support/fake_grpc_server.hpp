#pragma once
// An in-process gRPC server on 127.0.0.1 (an OS-assigned port) that answers
// any method with scripted raw bytes and statuses and records every call.
//
//   orbo::testing::FakeGrpcServer server;
//   server.on("/public.space.v1.SpaceService/ListSpaces", FakeReply::ok(bytes));
//   ... call server.url() ...
//   auto calls = server.calls();   // method, metadata, request messages

#include <grpcpp/support/status.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace grpc {
class Server;
class CallbackGenericService;
}  // namespace grpc

namespace orbo::testing {

using FakeMetadata = std::multimap<std::string, std::string>;

struct FakeReply {
    grpc::StatusCode code = grpc::StatusCode::OK;
    std::string status_message;
    std::string status_details;            // grpc-status-details-bin
    std::optional<std::string> message;    // raw reply bytes; none: no reply message at all
    std::vector<std::string> more_messages; // sent after `message`, as no unary or client-streaming server would
    FakeMetadata initial_metadata;
    FakeMetadata trailing_metadata;
    bool hold = false;                      // never answer; the call stays open until the client cancels

    static FakeReply ok(std::string bytes) {
        FakeReply reply;
        reply.message = std::move(bytes);
        return reply;
    }
    static FakeReply ok_without_message() { return FakeReply{}; }
    static FakeReply status(grpc::StatusCode code, std::string message) {
        FakeReply reply;
        reply.code = code;
        reply.status_message = std::move(message);
        return reply;
    }
    static FakeReply held() {
        FakeReply reply;
        reply.hold = true;
        return reply;
    }
};

struct RecordedCall {
    std::string method;                  // "/package.Service/Method"
    FakeMetadata metadata;               // the client's metadata, "user-agent" and the like included
    std::vector<std::string> messages;   // request messages in arrival order
    bool cancelled = false;              // the call ended without a status reaching the client
};

struct TlsIdentity {
    std::string certificate_chain_pem;
    std::string private_key_pem;
};

class FakeGrpcServer {
public:
    using Handler = std::function<FakeReply(const RecordedCall& call)>;

    FakeGrpcServer();                                 // cleartext HTTP/2
    explicit FakeGrpcServer(const TlsIdentity& tls);  // TLS with this identity
    FakeGrpcServer(const FakeGrpcServer&) = delete;
    FakeGrpcServer& operator=(const FakeGrpcServer&) = delete;
    ~FakeGrpcServer();

    [[nodiscard]] int port() const { return m_port; }
    // "http://127.0.0.1:<port>" (cleartext) or "https://127.0.0.1:<port>" (TLS):
    // by address, so that no test depends on how the system resolves names.
    [[nodiscard]] std::string url() const;

    // The reply of one method (replacing an earlier one). Methods without a
    // reply get the handler's answer, else Unimplemented.
    void on(const std::string& method, FakeReply reply);
    // Answers every method that has no reply of its own.
    void set_handler(Handler handler);

    // Calls that have ended, in the order they ended. A call that was
    // answered is recorded before its answer leaves, so once a client has
    // its reply the call is here.
    [[nodiscard]] std::vector<RecordedCall> calls() const;
    // Waits until at least `count` calls have ended; false on time-out.
    bool wait_for_calls(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits until at least `count` calls have delivered their whole request,
    // held ones included (they end only when the client gives up); false on
    // time-out.
    bool wait_for_arrivals(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Used by the server's call handlers.
    struct Shared;

private:
    void start(const TlsIdentity* tls);

    std::shared_ptr<Shared> m_shared;
    std::unique_ptr<grpc::CallbackGenericService> m_service;
    std::unique_ptr<grpc::Server> m_server;
    int m_port = 0;
    bool m_tls = false;
};

}  // namespace orbo::testing
