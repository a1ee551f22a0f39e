#pragma once
// Cancellation of long waits. A blocking operation (a gRPC call, an upload,
// the login callback wait) polls its token every few tens of milliseconds and
// abandons the wait once it reports cancellation. The command line ties the
// token to Ctrl-C, the SDK to the cancelled asyncio future.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace orbo::util {

class CancelToken {
public:
    // A token that is never cancelled unless `cancel()` is called.
    CancelToken() : m_state(std::make_shared<State>()) {}

    // A token that also reports cancellation when `check` returns true. The
    // check runs on the waiting thread (the command line's check asks the
    // Python host for a pending Ctrl-C).
    explicit CancelToken(std::function<bool()> check) : m_state(std::make_shared<State>()) {
        m_state->check = std::move(check);
    }

    // Copies share one state: cancelling one cancels all.
    void cancel() const { m_state->cancelled.store(true, std::memory_order_release); }

    [[nodiscard]] bool cancelled() const {
        if (m_state->cancelled.load(std::memory_order_acquire)) return true;
        if (m_state->check && m_state->check()) {
            cancel();
            return true;
        }
        return false;
    }

    // Whether cancel() was called on a copy, without running the check: for
    // code that may not call out, such as a fork handler.
    [[nodiscard]] bool cancel_requested() const { return m_state->cancelled.load(std::memory_order_acquire); }

    // Whether the two are copies of one token.
    friend bool operator==(const CancelToken& a, const CancelToken& b) { return a.m_state == b.m_state; }

    // How often waiters poll.
    static constexpr std::chrono::milliseconds k_poll_interval{50};

private:
    struct State {
        std::atomic<bool> cancelled{false};
        std::function<bool()> check;
    };
    std::shared_ptr<State> m_state;
};

// The message of the error an operation returns when its token was cancelled.
inline constexpr const char* k_cancelled_message = "Operation cancelled";

}  // namespace orbo::util
