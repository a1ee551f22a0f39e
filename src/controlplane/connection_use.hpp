#pragma once
// Whether a channel's connection may carry a new operation's calls. A network
// forgets a flow that stays silent without telling either end (NATs after a
// few minutes), and load balancers close connections that carry no data for
// a while, commonly a minute: a request written on a forgotten flow waits
// until the kernel gives the connection up (net/liveness.hpp), and one
// written in the instant a load balancer closes the connection fails with
// "Broken pipe", unseen by the server. A connection that has carried no call
// for longer than k_idle_limit, well below that minute, is therefore not
// trusted, nor one that a call saw break, nor one on which a caller gave up
// waiting (cancelled a call): it may be waiting on a flow the network forgot.
// The next operation connects anew, as the first one did.

#include <chrono>
#include <mutex>
#include <vector>

#include "util/cancel.hpp"

namespace orbo::controlplane {

// Now, on the clock idle time is measured by (CLOCK_BOOTTIME): it runs on
// while the machine sleeps, as the network's timers do.
std::chrono::milliseconds connection_clock_now();

// How a call ended, as far as its connection is concerned.
enum class CallEnd { Answered, ConnectionLost, Cancelled };

// Whether a connection may carry new calls; otherwise why not.
enum class Standing { Trusted, Lost, Cancelled, Idle };

// The calls one connection has carried, as they start and end (thread-safe).
class ConnectionUse {
public:
    // A connection that carried no call for longer than this is not trusted.
    static constexpr std::chrono::seconds k_idle_limit{45};

    explicit ConnectionUse(std::chrono::milliseconds connected_at) : m_last_use(connected_at) {}
    ConnectionUse(const ConnectionUse&) = delete;
    ConnectionUse& operator=(const ConnectionUse&) = delete;

    // A call starts and ends; `caller` is the token that its caller cancels
    // it with, the same at both ends, when its cancellation is to count.
    void call_started(std::chrono::milliseconds now, const util::CancelToken* caller = nullptr);
    void call_ended(std::chrono::milliseconds now, CallEnd end, const util::CancelToken* caller = nullptr);

    // Lost once a call ended with the connection lost, else Cancelled once
    // its caller cancelled one, from the moment it did (the call itself ends
    // a little later); Idle when no call has been in flight for longer than
    // k_idle_limit (since the connection was made, or since the last call
    // ended).
    [[nodiscard]] Standing standing(std::chrono::milliseconds now) const;

private:
    mutable std::mutex m_mutex;
    int m_calls_in_flight = 0;
    std::chrono::milliseconds m_last_use;
    bool m_lost = false;
    bool m_cancelled = false;
    std::vector<util::CancelToken> m_callers;  // of the calls in flight that gave one
};

}  // namespace orbo::controlplane
