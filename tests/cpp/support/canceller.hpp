#pragma once
// Cancels a token from another thread at the point a test names, rather than
// after a guessed time: once a fake server holds a request, or once the
// operation under test polls its token (it has begun to wait). Each wait is
// bounded: past its limit the token is cancelled anyway and `reached()` is
// false, so that a test fails instead of hanging.
//
//   util::CancelToken cancel;
//   Canceller canceller(cancel, [&] { return server.wait_for_arrivals(1); });
//   auto result = operation(cancel);
//   EXPECT_TRUE(canceller.reached());

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "util/cancel.hpp"

namespace orbo::testing {

class Canceller {
public:
    // Cancels `token` once `wait` has returned whether its point was reached.
    Canceller(util::CancelToken token, std::function<bool()> wait)
        : m_thread([this, token = std::move(token), wait = std::move(wait)] {
              m_reached = wait();
              token.cancel();
          }) {}
    Canceller(const Canceller&) = delete;
    Canceller& operator=(const Canceller&) = delete;
    ~Canceller() { join(); }

    // Whether the point was reached before the token was cancelled; waits
    // for the cancellation.
    bool reached() {
        join();
        return m_reached;
    }

private:
    void join() {
        if (m_thread.joinable()) m_thread.join();
    }

    bool m_reached = false;  // written by the thread, read after joining it
    std::thread m_thread;
};

// A token that tells when it is first polled, that is when the operation
// under test has begun to wait on it.
class PolledToken {
public:
    [[nodiscard]] const util::CancelToken& token() const { return m_token; }

    bool wait_polled(std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        std::unique_lock lock(m_state->mutex);
        return m_state->changed.wait_for(lock, limit, [&] { return m_state->polled; });
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool polled = false;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
    util::CancelToken m_token{[state = m_state] {
        std::lock_guard lock(state->mutex);
        state->polled = true;
        state->changed.notify_all();
        return false;
    }};
};

}  // namespace orbo::testing
