#pragma once
// An in-process HTTP server on 127.0.0.1 with a free port, standing in for
// the object store: it records every request it answers and replies as the
// test scripts it (status, body, extra headers, delay, or a stall that lasts
// until released).

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orbo::testing {

class HttpServer {
public:
    struct Request {
        std::string method;
        std::string target;  // path and query as sent
        std::string path;
        std::map<std::string, std::string> headers;  // names in lower case
        std::string body;
        int remote_port = 0;  // the client's port: one per connection
    };
    struct Answer {
        int status = 200;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        std::chrono::milliseconds delay{0};
        bool stall = false;  // hold the reply until `release()` or the server goes
    };
    using Handler = std::function<Answer(const Request&)>;
    // A server identity for https (PEM).
    struct Tls {
        std::string certificate_pem;
        std::string private_key_pem;
    };

    // Answers 200 with an empty body until told otherwise; speaks https when
    // given an identity.
    explicit HttpServer(std::optional<Tls> tls = std::nullopt);
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;
    ~HttpServer();

    void set_handler(Handler handler);
    [[nodiscard]] std::string base_url() const;  // "http(s)://127.0.0.1:<port>"

    // Requests whose body arrived whole, in the order their answers began.
    [[nodiscard]] std::vector<Request> requests() const;
    // The most requests that were being answered at one time.
    [[nodiscard]] std::size_t max_in_flight() const;
    // The connections that carried the requests so far (a connection is kept
    // for as many requests as its client sends on it).
    [[nodiscard]] std::size_t connections() const;
    // Waits up to `timeout` until `count` requests were answered.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
    // Waits up to `timeout` until `count` requests have arrived whole,
    // answered or not (a stalled one included).
    bool wait_for_arrivals(std::size_t count, std::chrono::milliseconds timeout) const;
    void release();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace orbo::testing
