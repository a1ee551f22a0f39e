/*
 * Implements FakeGrpcServer with gRPC's callback generic API: Service makes one CallReactor for
 * each incoming call, whatever its method. The reactor collects the client metadata and every
 * request message, and when the client stops sending it asks Shared for a reply (the method's
 * script, else the handler, else UNIMPLEMENTED) and writes it out. Shared is owned jointly by the
 * server and every reactor; it holds the scripts, the record of calls and the arrival count under
 * one mutex, and its condition variable wakes the wait methods. Each call is recorded once: when
 * it is answered, or in OnDone if it never was.
 */
#include "support/fake_grpc_server.hpp"

#include <grpc/grpc.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>

#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "controlplane/grpc_library.hpp"

namespace orbo::testing {

struct FakeGrpcServer::Shared {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::map<std::string, FakeReply> replies;
    Handler handler;
    std::vector<RecordedCall> calls;
    std::size_t arrivals = 0;

    // Counts the arrival and wakes waiters before choosing a reply, so wait_for_arrivals also sees
    // calls that are then held. The handler is copied and run with the lock released, so a handler
    // may itself call on() or calls() on the non-recursive mutex, and a set_handler made meanwhile
    // does not change this call's handler.
    FakeReply reply_for(const RecordedCall& call) {
        std::unique_lock lock(mutex);
        ++arrivals;
        changed.notify_all();
        if (auto found = replies.find(call.method); found != replies.end()) return found->second;
        if (handler) {
            Handler copy = handler;
            lock.unlock();
            return copy(call);
        }
        return FakeReply::status(grpc::StatusCode::UNIMPLEMENTED, "");
    }

    // Returns the call's place in the record.
    std::size_t record(RecordedCall call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
        changed.notify_all();
        return calls.size() - 1;
    }

    // For a call already recorded when it was answered: its cancelled flag is only known in
    // OnDone. The index stays valid because calls only ever grows.
    void mark_cancelled(std::size_t index, bool cancelled) {
        std::lock_guard lock(mutex);
        calls.at(index).cancelled = cancelled;
        changed.notify_all();
    }
};

namespace {

// Joins the buffer's slices into one string; a buffer that cannot be dumped gives an empty string.
std::string to_string(const grpc::ByteBuffer& buffer) {
    std::vector<grpc::Slice> slices;
    std::string out;
    if (!buffer.Dump(&slices).ok()) return out;
    for (const auto& slice : slices) out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
    return out;
}

// One call: reads every request message, then answers as scripted.
class CallReactor final : public grpc::ServerGenericBidiReactor {
public:
    CallReactor(grpc::GenericCallbackServerContext* context, std::shared_ptr<FakeGrpcServer::Shared> shared)
        : m_context(context), m_shared(std::move(shared)) {
        // The method and metadata are copied into owning strings, since the context's views do not
        // outlive the call, while m_call is recorded afterwards.
        m_call.method = context->method();
        for (const auto& [key, value] : context->client_metadata()) {
            m_call.metadata.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
        }
        StartRead(&m_in);
    }

    // A successful read stores the message and starts the next, so every request message is read.
    // A failed read means the client has stopped sending or the call broke.
    void OnReadDone(bool ok) override {
        if (ok) {
            m_call.messages.push_back(to_string(m_in));
            m_in.Clear();
            StartRead(&m_in);
            return;
        }
        // A call cancelled before its request ended never reaches reply_for, so it is not counted
        // as an arrival.
        if (m_context->IsCancelled()) {
            finish_once(grpc::Status::CANCELLED);
            return;
        }
        respond(m_shared->reply_for(m_call));
    }

    void OnWriteDone(bool ok) override {
        // An empty queue means the last write, which also carried the status, is done.
        if (m_queued.empty()) return;
        if (!ok) {
            // The client went away in the middle: nothing more goes out.
            m_queued.clear();
            Finish(grpc::Status::CANCELLED);
            return;
        }
        write_next();
    }

    // May race with respond on another thread; finish_once and respond share m_finish_mutex and
    // m_finished, so Finish runs only once. Held calls end here when the client gives up or the
    // server shuts down.
    void OnCancel() override { finish_once(grpc::Status::CANCELLED); }

    // The last callback of a call. Calls never answered (held, or cancelled first) are recorded
    // only now; nothing touches the reactor after OnDone, so it deletes itself.
    void OnDone() override {
        if (m_recorded) {
            m_shared->mark_cancelled(*m_recorded, m_context->IsCancelled());
        } else {
            m_call.cancelled = m_context->IsCancelled();
            m_shared->record(std::move(m_call));
        }
        delete this;
    }

private:
    // A held reply does nothing, so the call stays open until OnCancel. Metadata is added before
    // any write so it goes out with the first response.
    void respond(const FakeReply& reply) {
        if (reply.hold) return;
        for (const auto& [key, value] : reply.initial_metadata) m_context->AddInitialMetadata(key, value);
        for (const auto& [key, value] : reply.trailing_metadata) m_context->AddTrailingMetadata(key, value);
        const grpc::Status status(reply.code, reply.status_message, reply.status_details);
        std::lock_guard lock(m_finish_mutex);
        if (m_finished) return;
        m_finished = true;
        // Recorded before the reply leaves, so a test that has its reply also
        // finds the call in the record.
        m_recorded = m_shared->record(m_call);
        // Example: a message with two more_messages queues three strings, sent as StartWrite,
        // StartWrite, StartWriteAndFinish. Without a message only the status is sent.
        if (reply.message) {
            m_queued.assign({*reply.message});
            m_queued.insert(m_queued.end(), reply.more_messages.begin(), reply.more_messages.end());
            m_status = status;
            write_next();
        } else {
            Finish(status);
        }
    }

    // One write at a time: the next goes out when the last is done, and the
    // last one carries the status.
    void write_next() {
        // m_out is a member because the buffer must stay alive until OnWriteDone.
        grpc::Slice slice(m_queued.front());
        m_queued.pop_front();
        m_out = grpc::ByteBuffer(&slice, 1);
        if (m_queued.empty()) {
            StartWriteAndFinish(&m_out, grpc::WriteOptions(), m_status);
        } else {
            StartWrite(&m_out);
        }
    }

    void finish_once(const grpc::Status& status) {
        std::lock_guard lock(m_finish_mutex);
        if (m_finished) return;
        m_finished = true;
        Finish(status);
    }

    grpc::GenericCallbackServerContext* m_context;
    std::shared_ptr<FakeGrpcServer::Shared> m_shared;
    RecordedCall m_call;
    grpc::ByteBuffer m_in;
    grpc::ByteBuffer m_out;
    std::deque<std::string> m_queued;
    grpc::Status m_status;
    std::mutex m_finish_mutex;
    bool m_finished = false;
    // The call's index in Shared::calls once answered; tells OnDone to update that entry instead
    // of appending another.
    std::optional<std::size_t> m_recorded;
};

class Service final : public grpc::CallbackGenericService {
public:
    explicit Service(std::shared_ptr<FakeGrpcServer::Shared> shared) : m_shared(std::move(shared)) {}
    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
        return new CallReactor(context, m_shared);
    }

private:
    std::shared_ptr<FakeGrpcServer::Shared> m_shared;
};

}  // namespace

FakeGrpcServer::FakeGrpcServer() { start(nullptr); }

FakeGrpcServer::FakeGrpcServer(const TlsIdentity& tls) { start(&tls); }

void FakeGrpcServer::start(const TlsIdentity* tls) {
    // The library is set up as the module sets it up, before anything else
    // uses it, and stays up between servers: shutting it down can stall for
    // seconds.
    if (auto started = controlplane::start_library(); !started) throw std::runtime_error(started.error().report());
    m_shared = std::make_shared<Shared>();
    m_service = std::make_unique<Service>(m_shared);
    m_tls = tls != nullptr;
    std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
    if (tls) {
        grpc::SslServerCredentialsOptions options;
        options.pem_key_cert_pairs.push_back({tls->private_key_pem, tls->certificate_chain_pem});
        credentials = grpc::SslServerCredentials(options);
    }
    grpc::ServerBuilder builder;
    // Port 0 lets the OS choose; BuildAndStart writes the chosen port into m_port.
    builder.AddListeningPort("127.0.0.1:0", credentials, &m_port);
    // -1 lifts the size limits on received and sent messages.
    builder.SetMaxReceiveMessageSize(-1);
    builder.SetMaxSendMessageSize(-1);
    builder.RegisterCallbackGenericService(m_service.get());
    m_server = builder.BuildAndStart();
    if (!m_server || m_port == 0) throw std::runtime_error("the fake gRPC server did not start");
}

FakeGrpcServer::~FakeGrpcServer() {
    // Held calls end here: the server cancels what is still open.
    m_server->Shutdown(std::chrono::system_clock::now());
    m_server->Wait();
}

std::string FakeGrpcServer::url() const {
    return (m_tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(m_port);
}

void FakeGrpcServer::on(const std::string& method, FakeReply reply) {
    std::lock_guard lock(m_shared->mutex);
    m_shared->replies.insert_or_assign(method, std::move(reply));
}

void FakeGrpcServer::set_handler(Handler handler) {
    std::lock_guard lock(m_shared->mutex);
    m_shared->handler = std::move(handler);
}

// Returns a copy taken under the lock, so calls ending later do not change it.
std::vector<RecordedCall> FakeGrpcServer::calls() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->calls;
}

// Counts finished calls; a count of zero returns true at once.
bool FakeGrpcServer::wait_for_calls(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_shared->mutex);
    return m_shared->changed.wait_for(lock, timeout, [&] { return m_shared->calls.size() >= count; });
}

// Counts calls that reached reply_for, answered or not.
bool FakeGrpcServer::wait_for_arrivals(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_shared->mutex);
    return m_shared->changed.wait_for(lock, timeout, [&] { return m_shared->arrivals >= count; });
}

}  // namespace orbo::testing
