#include "controlplane/connection_use.hpp"

#include <time.h>

#include <algorithm>

namespace orbo::controlplane {

std::chrono::milliseconds connection_clock_now() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return std::chrono::seconds(now.tv_sec) +
           std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(now.tv_nsec));
}

void ConnectionUse::call_started(std::chrono::milliseconds now, const util::CancelToken* caller) {
    const std::lock_guard lock(m_mutex);
    ++m_calls_in_flight;
    m_last_use = now;
    if (caller != nullptr) m_callers.push_back(*caller);
}

void ConnectionUse::call_ended(std::chrono::milliseconds now, CallEnd end, const util::CancelToken* caller) {
    const std::lock_guard lock(m_mutex);
    --m_calls_in_flight;
    m_last_use = now;
    if (end == CallEnd::ConnectionLost) m_lost = true;
    if (end == CallEnd::Cancelled) m_cancelled = true;
    if (caller != nullptr) {
        if (const auto found = std::find(m_callers.begin(), m_callers.end(), *caller); found != m_callers.end()) {
            m_callers.erase(found);
        }
    }
}

Standing ConnectionUse::standing(std::chrono::milliseconds now) const {
    const std::lock_guard lock(m_mutex);
    if (m_lost) return Standing::Lost;
    // A cancelled call is seen as soon as its caller gave up: a new operation
    // that starts at once must not find the connection still trusted.
    if (m_cancelled || std::ranges::any_of(m_callers, [](const auto& caller) { return caller.cancelled(); })) {
        return Standing::Cancelled;
    }
    // A call in flight keeps the flow alive however long it takes: a slow
    // server that answers is waited for.
    if (m_calls_in_flight == 0 && now - m_last_use > k_idle_limit) return Standing::Idle;
    return Standing::Trusted;
}

}  // namespace orbo::controlplane
