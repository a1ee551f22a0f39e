#pragma once
// What a client socket of this process was set up with to find out a silent
// loss (net/liveness.hpp), read back from the socket itself, and the client
// sockets that a component under test made to a port.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "net/liveness.hpp"

namespace orbo::testing {

struct SilenceSettings {
    int keepalive = 0;
    int idle_s = 0;
    int interval_s = 0;
    int user_timeout_ms = 0;

    static SilenceSettings expected() {
        return {1, static_cast<int>(net::k_keepalive_idle.count()), static_cast<int>(net::k_keepalive_interval.count()),
                static_cast<int>(std::chrono::milliseconds(net::k_silence_limit).count())};
    }
    friend bool operator==(const SilenceSettings&, const SilenceSettings&) = default;
    friend std::ostream& operator<<(std::ostream& out, const SilenceSettings& s) {
        return out << "{keepalive " << s.keepalive << ", idle " << s.idle_s << " s, interval " << s.interval_s
                   << " s, user timeout " << s.user_timeout_ms << " ms}";
    }
};

inline SilenceSettings silence_settings_of(int fd) {
    SilenceSettings out;
    const auto read = [fd](int level, int name, int& value) {
        socklen_t size = sizeof value;
        if (::getsockopt(fd, level, name, &value, &size) != 0) value = -1;
    };
    read(SOL_SOCKET, SO_KEEPALIVE, out.keepalive);
    read(IPPROTO_TCP, TCP_KEEPIDLE, out.idle_s);
    read(IPPROTO_TCP, TCP_KEEPINTVL, out.interval_s);
    read(IPPROTO_TCP, TCP_USER_TIMEOUT, out.user_timeout_ms);
    return out;
}

// The sockets of this process connected to `port` on this machine.
inline std::vector<int> sockets_connected_to(int port) {
    std::vector<int> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        // The gRPC library's sockets are IPv6 ones, even to an IPv4 address.
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&peer);
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&peer);
        if ((peer.ss_family == AF_INET && ntohs(v4->sin_port) == port) ||
            (peer.ss_family == AF_INET6 && ntohs(v6->sin6_port) == port)) {
            out.push_back(fd);
        }
    }
    return out;
}

}  // namespace orbo::testing
