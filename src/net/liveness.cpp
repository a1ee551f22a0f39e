#include "net/liveness.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace orbo::net {
namespace {

int seconds(std::chrono::seconds value) { return static_cast<int>(value.count()); }

}  // namespace

void watch_for_silence(int fd) {
    const int on = 1;
    const int limit_ms = static_cast<int>(std::chrono::milliseconds(k_silence_limit).count());
    const int idle = seconds(k_keepalive_idle);
    const int interval = seconds(k_keepalive_interval);
    // With TCP_USER_TIMEOUT set the kernel ignores the probe count and gives
    // up once probes went unanswered for the bound; the count matches it for
    // a kernel without the option.
    const int count = (seconds(k_silence_limit) - idle) / interval;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &limit_ms, sizeof limit_ms);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
}

}  // namespace orbo::net
