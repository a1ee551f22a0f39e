#pragma once
// A one-thread HTTP/1.1 server on 127.0.0.1 for the login callback. Any local
// process can connect to it, so it never gives a connection a thread of its
// own or more memory than one capped request head: one poll() loop serves
// every connection, and a connection that does not deliver its head promptly
// is dropped. A slow or hostile connection thus cannot keep the browser's
// callback from being answered.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "auth/callback_http.hpp"

namespace orbo::auth {

// How long a connection may take to deliver a whole request head, from its
// acceptance or from the end of its previous response, however it trickles.
inline constexpr std::chrono::milliseconds k_http_head_time_limit{2'000};
// How many connections are served at once; more wait in the listen queue.
inline constexpr std::size_t k_http_connection_limit = 256;

class LoopbackHttpServer {
public:
    // Answers a request, or yields nullopt when the answer is not known yet;
    // the request is then asked about again every few milliseconds, and at
    // once when the server stops. Runs on the serving thread and must not block.
    using Handler = std::function<std::optional<HttpResponse>(const HttpRequest&)>;

    // Binds 127.0.0.1 on a port the system picks and starts serving; the
    // socket is listening when this returns. Requests that one connection
    // sends back to back are answered one after another, in order. The error
    // is the system's text.
    static std::expected<std::unique_ptr<LoopbackHttpServer>, std::string> start(Handler handler);

    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;
    ~LoopbackHttpServer();

    [[nodiscard]] std::uint16_t port() const;

    // Closes the port at once and ends idle connections; requests in progress
    // get `grace` to be answered, then every connection ends. Returns once the
    // serving thread has finished. Later calls do nothing.
    void stop(std::chrono::milliseconds grace);

private:
    struct State;
    explicit LoopbackHttpServer(std::unique_ptr<State> state);

    std::unique_ptr<State> m_state;
};

}  // namespace orbo::auth
