#pragma once
// The channel to the control plane: one HTTP/2 connection per URL and
// process, TLS for an https URL, cleartext HTTP/2 (prior knowledge) for http
// to a loopback host; through the proxy that the environment names for the
// URL (net/proxy.hpp), trusting the roots of net/trust_store.hpp.

#include <memory>
#include <string>
#include <string_view>

#include "controlplane/connection_use.hpp"
#include "util/cancel.hpp"
#include "util/error.hpp"

namespace grpc {
class Channel;
}

namespace orbo::controlplane {

class Channel {
public:
    Channel(std::shared_ptr<grpc::Channel> handle, std::string url, std::shared_ptr<ConnectionUse> use = nullptr)
        : m_handle(std::move(handle)), m_url(std::move(url)), m_use(std::move(use)) {}

    [[nodiscard]] const std::shared_ptr<grpc::Channel>& handle() const { return m_handle; }
    [[nodiscard]] const std::string& url() const { return m_url; }
    // Where the calls on this channel are recorded (none for a channel made
    // outside the process's registry).
    [[nodiscard]] const std::shared_ptr<ConnectionUse>& use() const { return m_use; }

private:
    std::shared_ptr<grpc::Channel> m_handle;
    std::string m_url;
    std::shared_ptr<ConnectionUse> m_use;
};

// The process's channel to `url`, created on first use and shared by every
// later caller (thread-safe), once its connection is up: a caller waits for it
// as the first one did. A channel that is not to be trusted any more is
// replaced by the next call, which connects anew as the first one did: one
// whose connection failed, was seen to break under a call, or was ended by the
// server, and one that has carried no call for longer than
// ConnectionUse::k_idle_limit. The trusted roots and the proxy are read from
// the environment on every call; when they changed, the channel is replaced as
// well. Failures:
//   "Failed to create channel at path {url}"  caused by the URL parser's reason,
//                                             by the refusal of cleartext to
//                                             a host that is not loopback, or
//                                             by a proxy that cannot be used
//                                             (not a proxy URL, not http://)
//   "transport error"                         caused by "invalid URI" (no host),
//                                             "invalid dns name" or
//                                             "no native certs found" (and where
//                                             the store was read, and what
//                                             was found there)
//   "Failed to connect to endpoint {url}"     caused by "transport error" and
//                                             the connection's reason ("HTTP/2
//                                             was not negotiated." when a TLS
//                                             server selects no HTTP/2 by ALPN;
//                                             "the proxy at {host:port} that
//                                             {variable} names did not answer
//                                             within 20 s" when a proxy sent
//                                             nothing before the library's
//                                             connection deadline)
//   the refusal of start_library()            in a child forked while calls
//                                             were in flight, and where a PID
//                                             namespace keeps the library from
//                                             its threads
// Gives up with "Operation cancelled" when `cancel` fires while connecting.
util::Result<Channel> get_channel(std::string_view url, const util::CancelToken& cancel = {});

}  // namespace orbo::controlplane
