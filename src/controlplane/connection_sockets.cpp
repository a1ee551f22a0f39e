#include "controlplane/connection_sockets.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <grpc/support/sync.h>

#include <mutex>
#include <type_traits>

#include "net/liveness.hpp"

// The library's hook into the sockets it makes (the channel argument
// GRPC_ARG_SOCKET_MUTATOR): its public headers name the type only, so its
// layout is declared here as grpc 1.51 defines it. The library calls
// `mutate_fd` with each socket it connects a client on, before connecting.
struct grpc_socket_mutator_vtable {
    bool (*mutate_fd)(int fd, grpc_socket_mutator* mutator);
    int (*compare)(grpc_socket_mutator* a, grpc_socket_mutator* b);
    void (*destroy)(grpc_socket_mutator* mutator);
    void* mutate_fd_2;  // unused; null selects mutate_fd
};
struct grpc_socket_mutator {
    const grpc_socket_mutator_vtable* vtable;
    gpr_refcount refcount;
};
void grpc_socket_mutator_init(grpc_socket_mutator* mutator, const grpc_socket_mutator_vtable* vtable);

namespace orbo::controlplane {

struct ConnectionSockets::State {
    // The newest socket, known by its number and by the file it is: the
    // library closes a socket once it has seen its end, after which the
    // number may name another file.
    std::mutex mutex;
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;

    void record(int new_fd) {
        struct stat info{};
        if (::fstat(new_fd, &info) != 0) return;
        std::lock_guard lock(mutex);
        fd = new_fd;
        device = info.st_dev;
        inode = info.st_ino;
    }

    bool ended_by_server() {
        std::lock_guard lock(mutex);
        if (fd < 0) return false;
        struct stat info{};
        if (::fstat(fd, &info) != 0 || info.st_dev != device || info.st_ino != inode) return false;
        return ended_by_peer(fd);
    }
};

bool ended_by_peer(int fd) {
    tcp_info tcp{};
    socklen_t size = sizeof tcp;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &tcp, &size) != 0) return false;
    // CLOSE_WAIT: the peer's FIN has arrived; CLOSE: a reset has (or the
    // socket never connected). The states this side's own shutdown leads to
    // (FIN_WAIT and after) its owner knows of already.
    return tcp.tcpi_state == TCP_CLOSE_WAIT || tcp.tcpi_state == TCP_CLOSE;
}

namespace {

struct Hook {
    grpc_socket_mutator base;  // first: the library sees a grpc_socket_mutator*
    std::shared_ptr<ConnectionSockets::State> state;
};
static_assert(std::is_standard_layout_v<Hook>, "a Hook and its first member must share an address");

Hook* hook_of(grpc_socket_mutator* mutator) { return reinterpret_cast<Hook*>(mutator); }

bool record_socket(int fd, grpc_socket_mutator* mutator) {
    hook_of(mutator)->state->record(fd);
    net::watch_for_silence(fd);
    return true;
}

// One hook per channel: as a channel argument it keeps channels apart.
int compare_hooks(grpc_socket_mutator* a, grpc_socket_mutator* b) { return a < b ? -1 : a > b ? 1 : 0; }

void destroy_hook(grpc_socket_mutator* mutator) { delete hook_of(mutator); }

constexpr grpc_socket_mutator_vtable k_hook_vtable{record_socket, compare_hooks, destroy_hook, nullptr};

}  // namespace

ConnectionSockets::ConnectionSockets() : m_state(std::make_shared<State>()) {}
ConnectionSockets::~ConnectionSockets() = default;

grpc_socket_mutator* ConnectionSockets::hook() const {
    auto* hook = new Hook{{}, m_state};
    grpc_socket_mutator_init(&hook->base, &k_hook_vtable);
    return &hook->base;
}

bool ConnectionSockets::newest_ended_by_server() const { return m_state->ended_by_server(); }

}  // namespace orbo::controlplane
