#pragma once
// A one-thread HTTP/1.1 server on 127.0.0.1 for the login callback. Any local
// process can connect to it, so it never gives a connection a thread of its
// own or more memory than one capped request head: one poll() loop serves
// every connection, a connection that does not deliver its head promptly is
// dropped, and at the connection limit the connection that has delivered the
// least makes room for a new one. Slow or hostile connections, however many,
// thus cannot keep the browser's callback from being answered.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "auth/callback_http.hpp"

namespace orbo::auth {

// How long a connection may take to deliver a whole request head, from its
// acceptance or from the end of its previous response, however it trickles.
inline constexpr std::chrono::milliseconds k_http_head_time_limit{2'000};
// How many connections are served at once. At the limit a new connection
// takes the place of the one that has delivered the least: first those
// without a whole request head, then idle kept-alive ones, each the one
// waiting longest first; never one whose request is being answered.
inline constexpr std::size_t k_http_connection_limit = 256;

// What the serving thread has just done, for an observer (a test) to wait on.
enum class HttpServerEvent {
    Accepted,  // a connection was accepted
    Deferred,  // a whole request came whose answer the handler does not know yet
    Evicted,   // a connection was closed to make room for a new one
    Stopped,   // the port is closed; accepted connections wind down
    Finished,  // the wind-down is over and the serving thread ends
};

class LoopbackHttpServer {
public:
    // Answers a request, or yields nullopt when the answer is not known yet;
    // the request is then asked about again every few milliseconds, and at
    // once when the server stops, with the same serial number. Runs on the serving thread and must not block.
    using Handler = std::function<std::optional<HttpResponse>(const HttpRequest&)>;
    // Runs on the serving thread and must not block.
    using Observer = std::function<void(HttpServerEvent)>;

    // Binds 127.0.0.1 on a port the system picks and starts serving; the
    // socket is listening when this returns. Requests that one connection
    // sends back to back are answered one after another, in order. The error
    // is the system's text.
    static std::expected<std::unique_ptr<LoopbackHttpServer>, std::string> start(Handler handler,
                                                                                 Observer observer = {});

    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;
    // Stops without a wind-down, unless stopped already.
    ~LoopbackHttpServer();

    [[nodiscard]] std::uint16_t port() const;

    // Closes the port at once. Connections accepted before are still served
    // for at most `wind_down`: a request that such a connection delivers in
    // that time is answered (the handler runs after the stop), and that
    // answer is its last. Returns once the port is closed and no answer is
    // being made or written (each handed whole to the system, or its
    // connection gone), or once `wind_down` has passed: the serving thread
    // does not hold the process up, so a caller that is about to exit has
    // answered what it could. The rest of the wind-down goes on by itself,
    // outliving this object if need be. Later calls do nothing.
    void stop(std::chrono::milliseconds wind_down);

private:
    struct State;
    LoopbackHttpServer(std::shared_ptr<State> state, std::thread thread);

    std::shared_ptr<State> m_state;
    std::thread m_thread;
    bool m_stopped = false;
};

}  // namespace orbo::auth
