/*
 * Checks ConnectionUse, which records calls started and ended on a connection (times in
 * milliseconds) and answers standing(now) with Trusted, Idle, Lost or Cancelled. By these cases,
 * idle time runs from the connection or the last answered call and the limit is inclusive; any
 * call in flight keeps the connection Trusted; a lost or cancelled end sticks even after later
 * answers; and a call started with a cancel token counts as cancelled as soon as that token is
 * cancelled, before the call ends.
 */
#include "controlplane/connection_use.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace orbo::controlplane {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A fixed connection time; every case is stated relative to it.
constexpr milliseconds k_connected{1'000'000};
constexpr milliseconds k_limit = ConnectionUse::k_idle_limit;

TEST(ConnectionUse, StandingAfterWhatTheConnectionCarried) {
    struct Case {
        std::string name;
        std::function<void(ConnectionUse&)> history;
        milliseconds asked_at;
        Standing expected;
    };
    const std::vector<Case> cases = {
        {"just connected", [](ConnectionUse&) {}, k_connected, Standing::Trusted},
        {"connected the limit ago", [](ConnectionUse&) {}, k_connected + k_limit, Standing::Trusted},
        {"connected longer than the limit ago", [](ConnectionUse&) {}, k_connected + k_limit + milliseconds(1),
         Standing::Idle},
        {"a call answered the limit ago",
         [](ConnectionUse& use) {
             use.call_started(k_connected + seconds(100));
             use.call_ended(k_connected + seconds(101), CallEnd::Answered);
         },
         k_connected + seconds(101) + k_limit, Standing::Trusted},
        {"a call answered longer than the limit ago",
         [](ConnectionUse& use) {
             use.call_started(k_connected + seconds(100));
             use.call_ended(k_connected + seconds(101), CallEnd::Answered);
         },
         k_connected + seconds(102) + k_limit, Standing::Idle},
        // A slow server that answers is waited for: its call keeps the
        // connection in use however long it takes.
        {"a call in flight for ten minutes", [](ConnectionUse& use) { use.call_started(k_connected + seconds(1)); },
         k_connected + seconds(600), Standing::Trusted},
        {"one of two calls still in flight",
         [](ConnectionUse& use) {
             use.call_started(k_connected);
             use.call_started(k_connected);
             use.call_ended(k_connected + seconds(1), CallEnd::Answered);
         },
         k_connected + seconds(600), Standing::Trusted},
        {"a call that lost the connection, just now",
         [](ConnectionUse& use) {
             use.call_started(k_connected);
             use.call_ended(k_connected + seconds(1), CallEnd::ConnectionLost);
         },
         k_connected + seconds(1), Standing::Lost},
        {"a call its caller cancelled",
         [](ConnectionUse& use) {
             use.call_started(k_connected);
             use.call_ended(k_connected + seconds(1), CallEnd::Cancelled);
         },
         k_connected + seconds(1), Standing::Cancelled},
        {"a cancelled call, though another call was answered since",
         [](ConnectionUse& use) {
             use.call_started(k_connected);
             use.call_started(k_connected);
             use.call_ended(k_connected + seconds(1), CallEnd::Cancelled);
             use.call_ended(k_connected + seconds(2), CallEnd::Answered);
         },
         k_connected + seconds(2), Standing::Cancelled},
        {"a lost connection, though another call was answered since",
         [](ConnectionUse& use) {
             use.call_started(k_connected);
             use.call_started(k_connected);
             use.call_ended(k_connected + seconds(1), CallEnd::ConnectionLost);
             use.call_ended(k_connected + seconds(2), CallEnd::Answered);
         },
         k_connected + seconds(2), Standing::Lost},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionUse use(k_connected);
        c.history(use);
        EXPECT_EQ(use.standing(c.asked_at), c.expected);
    }
}

// A new operation may start the moment a caller gave up, before the call it
// cancelled has ended: the connection is no longer trusted from then on.
TEST(ConnectionUse, ACallIsCancelledForItsConnectionAsSoonAsItsCallerCancels) {
    ConnectionUse use(k_connected);
    util::CancelToken caller;
    util::CancelToken other;
    use.call_started(k_connected, &caller);
    use.call_started(k_connected, &other);
    // Both tokens are live and both calls open, so the connection is Trusted.
    EXPECT_EQ(use.standing(k_connected), Standing::Trusted);
    caller.cancel();
    // Cancelling one caller's token is enough, with its call still open.
    EXPECT_EQ(use.standing(k_connected), Standing::Cancelled);
    use.call_ended(k_connected + seconds(1), CallEnd::Cancelled, &caller);
    use.call_ended(k_connected + seconds(1), CallEnd::Answered, &other);
    // Ending both calls afterwards does not restore trust.
    EXPECT_EQ(use.standing(k_connected + seconds(1)), Standing::Cancelled);
}

TEST(ConnectionUse, TheClockCountsUp) {
    // The clock reads above zero and never goes back between reads.
    const milliseconds first = connection_clock_now();
    EXPECT_GT(first.count(), 0);
    EXPECT_GE(connection_clock_now(), first);
}

}  // namespace
}  // namespace orbo::controlplane
