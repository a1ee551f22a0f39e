#pragma once
// What the socket of a channel's connection says about it before the library
// knows. The library reads a connection that has no call on it only when it
// next polls it, every few seconds: until then a connection that the server
// has closed (it restarted, or it ends connections that stay idle) still
// counts as ready, and the first request written on it fails with "Broken
// pipe", though no server ever read it. The socket knows at once: the
// server's FIN or reset has arrived there.

#include <grpc/impl/codegen/grpc_types.h>

#include <memory>

namespace orbo::controlplane {

class ConnectionSockets {
public:
    ConnectionSockets();
    ~ConnectionSockets();
    ConnectionSockets(const ConnectionSockets&) = delete;
    ConnectionSockets& operator=(const ConnectionSockets&) = delete;

    // The hook that tells these sockets, made as the library connects, and
    // sets net/liveness.hpp's bound and keep-alive on them: one new
    // reference, for the channel's arguments to own.
    [[nodiscard]] grpc_socket_mutator* hook() const;

    // Whether the server has ended the channel's newest connection (a FIN or
    // a reset has arrived on its socket) while the socket is still open, that
    // is before the library has read the end. Thread-safe.
    [[nodiscard]] bool newest_ended_by_server() const;

    struct State;  // shared with the hooks, which the library may outlive the channel with

private:
    std::shared_ptr<State> m_state;
};

// Whether the TCP connection on `fd` has been ended by its peer: its FIN or
// reset has arrived and nothing of ours has gone out since. False for a
// healthy connection, for one this side shut down, and for anything that is
// not a TCP socket.
bool ended_by_peer(int fd);

}  // namespace orbo::controlplane
