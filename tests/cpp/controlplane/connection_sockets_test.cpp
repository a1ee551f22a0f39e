/*
 * Checks ended_by_peer, which tells from a descriptor whether the remote end of a TCP connection
 * closed or reset it, and that an empty ConnectionSockets reports no ended connection.
 * connect_pair builds a real loopback TCP pair through a temporary listener; each case acts on one
 * end, and settles_to polls our end, since a FIN or RST reaches it asynchronously. Unread data and
 * our own shutdown must not count as ended by the peer, and a pipe or -1 is never reported as
 * ended.
 */
#include "controlplane/connection_sockets.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "util/fd.hpp"

namespace orbo::controlplane {
namespace {

// A connected pair of loopback TCP sockets: ours, and the peer's.
struct TcpPair {
    util::Fd ours;
    util::Fd peers;
};

// The listener is closed on return, but the accepted socket lives on in the pair.
TcpPair connect_pair() {
    util::Fd listener(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 1) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("no loopback listener");
    }
    // connect completes through the listen backlog before accept is called, so one thread can
    // build both ends.
    TcpPair pair{util::Fd(::socket(AF_INET, SOCK_STREAM, 0)), {}};
    if (::connect(pair.ours.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("no loopback connection");
    }
    pair.peers.reset(::accept(listener.get(), nullptr, nullptr));
    return pair;
}

// Waits (bounded) for what the peer did to reach our socket.
bool settles_to(bool expected, int fd) {
    // 200 tries at 5 ms each bound the wait to about one second.
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (ended_by_peer(fd) == expected) return true;
        ::usleep(5000);
    }
    return false;
}

TEST(ConnectionSockets, TellsAConnectionThePeerEnded) {
    struct Case {
        std::string name;
        std::function<void(TcpPair&)> act;
        bool ended;
    };
    const std::vector<Case> cases = {
        {"healthy", [](TcpPair&) {}, false},
        {"unread data from the peer", [](TcpPair& pair) { (void)::write(pair.peers.get(), "x", 1); }, false},
        {"peer closed (FIN)", [](TcpPair& pair) { pair.peers.reset(); }, true},
        {"peer closed after sending",
         [](TcpPair& pair) {
             (void)::write(pair.peers.get(), "goaway", 6);
             pair.peers.reset();
         },
         true},
        {"peer reset",
         [](TcpPair& pair) {
             // A linger of zero seconds makes close send RST instead of FIN.
             linger abort{1, 0};
             ::setsockopt(pair.peers.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
             pair.peers.reset();
         },
         true},
        {"we shut it down", [](TcpPair& pair) { ::shutdown(pair.ours.get(), SHUT_RDWR); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TcpPair pair = connect_pair();
        c.act(pair);
        EXPECT_TRUE(settles_to(c.ended, pair.ours.get()));
    }
}

TEST(ConnectionSockets, OtherDescriptorsWereNotEnded) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    util::Fd read_end(ends[0]);
    util::Fd write_end(ends[1]);
    // Closing the write end gives end of stream on the read end, yet a pipe is not reported as
    // ended.
    write_end.reset();
    EXPECT_FALSE(ended_by_peer(read_end.get()));
    EXPECT_FALSE(ended_by_peer(-1));
}

TEST(ConnectionSockets, AChannelWithoutConnectionsWasNotEnded) {
    const ConnectionSockets sockets;
    EXPECT_FALSE(sockets.newest_ended_by_server());
}

}  // namespace
}  // namespace orbo::controlplane
