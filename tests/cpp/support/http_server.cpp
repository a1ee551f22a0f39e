#include "support/http_server.hpp"

#include <sys/socket.h>

#include <httplib.h>
#include <openssl/pem.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "util/text.hpp"

namespace orbo::testing {

namespace {

// Reads the PEM certificate and key from memory through an OpenSSL BIO, freed as read_pem returns;
// either one unreadable throws.
std::unique_ptr<httplib::Server> make_server(const std::optional<HttpServer::Tls>& tls) {
    if (!tls) return std::make_unique<httplib::Server>();
    const auto read_pem = [](const std::string& pem, auto reader) {
        std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                     &BIO_free);
        return reader(in.get(), nullptr, nullptr, nullptr);
    };
    std::unique_ptr<X509, decltype(&X509_free)> cert(read_pem(tls->certificate_pem, PEM_read_bio_X509), &X509_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(read_pem(tls->private_key_pem, PEM_read_bio_PrivateKey),
                                                            &EVP_PKEY_free);
    if (!cert || !key) throw std::runtime_error("test HTTP server: unreadable TLS identity");
    // The server's context takes its own references.
    return std::make_unique<httplib::SSLServer>(cert.get(), key.get());
}

}  // namespace

struct HttpServer::Impl {
    // server refers to whichever object make_server built, so the rest of the code is the same for
    // plaintext and TLS.
    explicit Impl(const std::optional<Tls>& tls) : server_ptr(make_server(tls)), server(*server_ptr), https(tls) {}

    std::unique_ptr<httplib::Server> server_ptr;
    httplib::Server& server;
    bool https;
    std::thread thread;
    int port = 0;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    // Until set_handler, each request gets a default-constructed Answer.
    Handler handler = [](const Request&) { return Answer{}; };
    std::vector<Request> requests;
    std::size_t in_flight = 0;
    std::size_t max_in_flight = 0;
    std::size_t answered = 0;
    bool released = false;

    // The request is recorded before the handler runs, so wait_for_arrivals sees it while the
    // handler works or stalls.
    void answer(const httplib::Request& raw, httplib::Response& response) {
        Request request{raw.method, raw.target, raw.path, {}, raw.body, raw.remote_port};
        for (const auto& [name, value] : raw.headers) request.headers[util::text::ascii_lower(name)] = value;
        Handler current;
        {
            std::lock_guard lock(mutex);
            requests.push_back(request);
            // Peak concurrency: three requests inside answer at once raise it to 3.
            max_in_flight = std::max(max_in_flight, ++in_flight);
            current = handler;
            changed.notify_all();
        }
        // Run unlocked, so concurrent requests run their handlers in parallel.
        const Answer answer = current(request);
        std::unique_lock lock(mutex);
        // wait_for gives up the mutex, so other requests proceed; release() cuts a delay short and
        // ends a stall.
        if (answer.delay.count() > 0) changed.wait_for(lock, answer.delay, [&] { return released; });
        if (answer.stall) changed.wait(lock, [&] { return released; });
        response.status = answer.status;
        for (const auto& [name, value] : answer.headers) response.set_header(name, value);
        response.body = answer.body;
        --in_flight;
        // Counted once the response is filled in; wait_for_requests waits on this count.
        ++answered;
        changed.notify_all();
    }
};

HttpServer::HttpServer(std::optional<Tls> tls) : m_impl(std::make_unique<Impl>(tls)) {
    Impl* impl = m_impl.get();
    // 80 worker threads, so that many requests, stalled ones included, are handled at once instead
    // of waiting in the queue.
    impl->server.new_task_queue = [] { return new httplib::ThreadPool(80); };
    // A client's connection serves all its requests, not only the library's
    // default of five.
    impl->server.set_keep_alive_max_count(100'000);
    auto route = [impl](const httplib::Request& request, httplib::Response& response) {
        impl->answer(request, response);
    };
    impl->server.Put(".*", route);
    impl->server.Post(".*", route);
    impl->server.Get(".*", route);
    int socket_fd = -1;
    // Records the socket that bind creates, so its backlog can be raised below.
    impl->server.set_socket_options([&socket_fd](socket_t sock) {
        httplib::default_socket_options(sock);
        socket_fd = sock;
    });
    // bind_to_any_port returns the chosen port, or a non-positive value on failure.
    impl->port = impl->server.bind_to_any_port("127.0.0.1");
    if (impl->port <= 0) throw std::runtime_error("test HTTP server could not bind");
    // The library listens with a backlog of 5; dozens of uploads that connect
    // at once would overflow it and see their connections reset.
    ::listen(socket_fd, 256);
    // listen_after_bind serves until stop() and then returns, ending the thread.
    impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
    // stop() does nothing to a server that is not running yet, so a server
    // stopped right after starting would never end its thread.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!impl->server.is_running()) {
        if (std::chrono::steady_clock::now() > deadline) {
            // The thread may still start serving: it keeps the server's
            // state, which is left to it.
            impl->thread.detach();
            (void)m_impl.release();
            throw std::runtime_error("test HTTP server did not start serving within 10 s");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Held answers are released first, since the serving thread cannot end while a handler stalls.
HttpServer::~HttpServer() {
    release();
    m_impl->server.stop();
    m_impl->thread.join();
}

void HttpServer::set_handler(Handler handler) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->handler = std::move(handler);
}

std::string HttpServer::base_url() const {
    return (m_impl->https ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(m_impl->port);
}

std::vector<HttpServer::Request> HttpServer::requests() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->requests;
}

std::size_t HttpServer::max_in_flight() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->max_in_flight;
}

// Distinct client ports stand for connections: requests from ports 40000, 40000 and 40001 give 2.
std::size_t HttpServer::connections() const {
    std::lock_guard lock(m_impl->mutex);
    std::set<int> ports;
    for (const auto& request : m_impl->requests) ports.insert(request.remote_port);
    return ports.size();
}

// Counts answered requests, where wait_for_arrivals counts received ones.
bool HttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_impl->mutex);
    return m_impl->changed.wait_for(lock, timeout, [&] { return m_impl->answered >= count; });
}

bool HttpServer::wait_for_arrivals(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_impl->mutex);
    return m_impl->changed.wait_for(lock, timeout, [&] { return m_impl->requests.size() >= count; });
}

// There is no way back: every later delay or stall also ends at once.
void HttpServer::release() {
    std::lock_guard lock(m_impl->mutex);
    m_impl->released = true;
    m_impl->changed.notify_all();
}

}  // namespace orbo::testing
