#include "controlplane/fork_handling.hpp"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "util/descriptor_numbers.hpp"

// grpc 1.51 exports these, but declares them only in its internal headers:
// its fork handlers, which it registers itself only in builds for other
// languages' bindings; whether its fork support is on; its poller's name
// (only two of them can be prepared for a fork) and the poller's reset in a
// child, which its child handler runs; whether it prepared the last fork
// (its executor stops its threads only then).
void grpc_prefork();
void grpc_postfork_parent();
void grpc_postfork_child();
const char* grpc_get_poll_strategy_name();
namespace grpc_core {
class Fork {
public:
    using child_postfork_func = void (*)();
    static bool Enabled();
    static void SetResetChildPollingEngineFunc(child_postfork_func reset_child_polling_engine);
    static child_postfork_func GetResetChildPollingEngineFunc();
};
class Executor {
public:
    static bool IsThreadedDefault();
};
}  // namespace grpc_core

namespace orbo::controlplane {
namespace {

pthread_rwlock_t held_off_lock() {
    pthread_rwlock_t lock;
    pthread_rwlockattr_t attributes;
    ::pthread_rwlockattr_init(&attributes);
    ::pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    ::pthread_rwlock_init(&lock, &attributes);
    ::pthread_rwlockattr_destroy(&attributes);
    return lock;
}

// How many ForksHeldOff this thread has: only the first takes the lock, so
// that a thread holding it never asks for it again behind a waiting fork.
thread_local int t_forks_held_off = 0;

// What the process knows about forks. Unlike the per-process objects, it is
// inherited: a child learns from it what its parent was doing at the fork.
struct ForkState {
    // Held by the forking thread from the prepare handler until after the
    // fork, so that no run starts in between: a thread entering the library
    // then could hold one of its locks at the fork, which the child would
    // wait on for ever.
    std::mutex gate;
    // The work in flight: the tokens of the runs, and the number of pieces of
    // work that runs left to end on their own. Held by the forking thread
    // across the fork too, once it has waited for what it waits for.
    std::mutex work_mutex;
    std::condition_variable work_ended;
    std::vector<util::CancelToken> runs;
    int left_by_runs = 0;
    // When the last piece of work that was given up ended.
    std::chrono::steady_clock::time_point wound_down{};
    // Taken by the fork, across it, last of all, and shared by the threads
    // inside OpenSSL (rule 3). A waiting fork goes before threads that ask
    // later, so that threads that keep coming never keep it out.
    pthread_rwlock_t openssl_threads = held_off_lock();
    // The library's state is in this process's memory: started here, or in
    // an ancestor and inherited.
    std::atomic<bool> library_started{false};
    // This process itself has made calls (not inherited).
    std::atomic<bool> calls_made_here{false};
    // The library was prepared for a fork and left so in this process,
    // whose children go to another PID namespace (rule 4; not inherited).
    bool held_prepared = false;
    // Set by the prepare handler, read by the other two.
    bool prepared_library = false;
    bool busy_at_fork = false;
    bool children_elsewhere = false;
    // In a child forked while work was in flight, for good (its own children too).
    std::atomic<bool> refused{false};
    // Set by a fork of a process whose children go to another PID namespace
    // than its own, after it made calls: in that process and in the child,
    // for good.
    std::atomic<bool> refused_for_namespace{false};
    // The library's reset of its poller in a child, which this process's own
    // reset wraps.
    grpc_core::Fork::child_postfork_func library_reset = nullptr;
};

ForkState& fork_state() {
    static ForkState state;
    return state;
}

// Whether this process's children go to another PID namespace than its own,
// as after unshare(CLONE_NEWPID): the kernel then refuses it new threads.
// Until the first child enters the new namespace the link to it names none:
// it is there, but leads nowhere. False where the kernel does not tell (no
// /proc, or one without pid_for_children).
bool children_in_another_pid_namespace() {
    constexpr const char* k_children = "/proc/self/ns/pid_for_children";
    struct stat own{};
    struct stat children{};
    if (::stat("/proc/self/ns/pid", &own) != 0) return false;
    if (::stat(k_children, &children) != 0) return errno == ENOENT && ::lstat(k_children, &children) == 0;
    return own.st_ino != children.st_ino || own.st_dev != children.st_dev;
}

// Whether the work in flight (under `work_mutex`) is none, or only winding
// down: every run in flight was cancelled by its caller. Only the tokens'
// flags are read: a token's own check may call out, which a fork handler
// must not.
bool only_winding_down(const ForkState& state) {
    return std::ranges::all_of(state.runs, [](const util::CancelToken& run) { return run.cancel_requested(); });
}

bool work_in_flight(const ForkState& state) { return !state.runs.empty() || state.left_by_runs > 0; }

// Whether the library can prepare a fork at all: its fork support is on,
// with a poller whose state it knows how to reset in a child.
bool library_prepares_forks() {
    if (!grpc_core::Fork::Enabled()) return false;
    const char* poller = grpc_get_poll_strategy_name();
    return poller != nullptr && (std::strcmp(poller, "epoll1") == 0 || std::strcmp(poller, "poll") == 0);
}

// The library's prepare handler, until it prepares or `deadline` passes: it
// declines while another thread is inside it, as the library's own threads
// are for a moment while the calls of a cancelled run end. Whether it
// prepared: its executor's threads are stopped until after the fork only then.
bool prepare_library(std::chrono::steady_clock::time_point deadline) {
    constexpr std::chrono::milliseconds k_pause{1};
    for (;;) {
        grpc_prefork();
        if (!grpc_core::Executor::IsThreadedDefault()) return true;
        if (!library_prepares_forks() || std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(k_pause);
    }
}

// The locks that stay held across the fork, taken in this order, the gate
// first: what the child handler and the parent's release.
void hold_until_forked(ForkState& state) {
    state.work_mutex.lock();
    ::pthread_rwlock_wrlock(&state.openssl_threads);
}

// In the child the lock is made anew: its one thread has another thread id
// than the parent's forking thread, which a read-write lock holds as its
// writer, and nobody else there holds it.
enum class Side { Parent, Child };
void release_after_fork(ForkState& state, Side side) {
    if (side == Side::Parent) {
        ::pthread_rwlock_unlock(&state.openssl_threads);
    } else {
        state.openssl_threads = held_off_lock();
    }
    state.work_mutex.unlock();
    state.gate.unlock();
}

// With work in flight the library is left alone: its handlers would stop and
// restart its threads under the parent's live calls, and the child, which
// refuses the library, needs nothing of it. Work that is only winding down is
// waited for first, for a bounded time. Otherwise the library prepares the
// fork, so that the child gets a state of its own; it prepares only when no
// other thread is inside it.
void prepare_fork() {
    ForkState& state = fork_state();
    state.gate.lock();
    state.children_elsewhere = state.library_started.load() && children_in_another_pid_namespace();
    state.busy_at_fork = false;
    // A process that made calls, then put its children elsewhere: it and its
    // child share the library's state as it is, so neither may use it again.
    // Nothing is waited for: the library's threads could not come back.
    if (state.children_elsewhere && state.calls_made_here.load()) {
        state.refused_for_namespace.store(true);
        state.prepared_library = false;
        hold_until_forked(state);
        return;
    }
    // Prepared by an earlier fork, and left so: nothing of it has run since.
    if (state.held_prepared) {
        state.prepared_library = true;
        hold_until_forked(state);
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + WorkInFlight::k_winding_down_limit;
    std::unique_lock work(state.work_mutex);
    while (work_in_flight(state) && only_winding_down(state)) {
        if (state.work_ended.wait_until(work, deadline) == std::cv_status::timeout) break;
    }
    state.busy_at_fork = work_in_flight(state);
    // The library ends a cancelled call a moment after its caller saw it end,
    // on its own threads, which its prepare handler stops: one that is still
    // ending it would wait for the fork, and the fork for it, for ever. Work
    // that ended as it was meant to leaves no such call behind.
    if (!state.busy_at_fork) std::this_thread::sleep_until(state.wound_down + WorkInFlight::k_library_settles);
    work.release();
    // A child that refused the library never starts it: its state is the
    // parent's, in the middle of the parent's work.
    state.prepared_library = state.library_started.load() && !state.refused.load() && !state.busy_at_fork;
    if (state.prepared_library && !prepare_library(deadline)) {
        state.prepared_library = false;
        state.busy_at_fork = true;
    }
    ::pthread_rwlock_wrlock(&state.openssl_threads);
}

void after_fork_in_parent() {
    ForkState& state = fork_state();
    if (state.prepared_library) {
        // Its threads cannot start again here; they would be waited for, for
        // ever, by the next prepare. Left prepared, the library serves each
        // later fork as it is (rule 4).
        if (state.children_elsewhere) {
            state.held_prepared = true;
        } else {
            grpc_postfork_parent();
        }
    }
    release_after_fork(state, Side::Parent);
}

// The library's reset of a child's poller closes every descriptor that the
// parent's connections (and its poller) held, while the objects of those
// connections live on in the child, each with its socket's number: their
// timers still fire there, and a connection whose number the child's next
// socket took would write the parent's frames (a ping, say) into the child's
// own connection. Each number the reset frees therefore stays taken, by a
// descriptor that goes nowhere.
void reset_keeping_numbers() {
    const std::vector<int> open_before = util::open_descriptor_numbers();
    fork_state().library_reset();
    util::hold_free_numbers(open_before);
}

void after_fork_in_child() {
    ForkState& state = fork_state();
    if (state.prepared_library) {
        // The reset, once run, puts the library's own back in place.
        state.library_reset = grpc_core::Fork::GetResetChildPollingEngineFunc();
        if (state.library_reset != nullptr) grpc_core::Fork::SetResetChildPollingEngineFunc(reset_keeping_numbers);
        grpc_postfork_child();
    }
    if (state.busy_at_fork) state.refused.store(true);
    // None of the parent's threads runs here, and none of its calls.
    state.runs.clear();
    state.left_by_runs = 0;
    state.wound_down = {};
    state.calls_made_here.store(false);
    state.held_prepared = false;
    release_after_fork(state, Side::Child);
}

}  // namespace

void watch_forks() {
    static std::once_flag once;
    std::call_once(once, [] { ::pthread_atfork(prepare_fork, after_fork_in_parent, after_fork_in_child); });
}

util::Status namespace_refusal() {
    if (!children_in_another_pid_namespace()) return {};
    return util::fail(util::Error(
        "This process put its children in a PID namespace of their own (unshare(CLONE_NEWPID)): it can start "
        "no thread, and control-plane connections need them",
        {"call unshare(CLONE_NEWPID) in a child process, and submit from any process but that one"}));
}

util::Status check_library_use() {
    if (fork_state().refused.load()) {
        return util::fail(util::Error(
            "This process was forked while control-plane calls were in flight: it cannot use the connection state "
            "it inherited",
            {"fork before submitting, or start child processes with multiprocessing's \"spawn\" or \"forkserver\" "
             "method"}));
    }
    if (auto refused = namespace_refusal(); !refused) return refused;
    if (fork_state().refused_for_namespace.load()) {
        return util::fail(util::Error(
            "This process was forked by one that had put its children in a PID namespace of their own "
            "(unshare(CLONE_NEWPID)) after making control-plane calls: it cannot use the connection state it "
            "inherited",
            {"call unshare(CLONE_NEWPID) in a process that has made no control-plane call"}));
    }
    return {};
}

void note_library_calls() {
    fork_state().library_started.store(true);
    fork_state().calls_made_here.store(true);
}

WorkInFlight::WorkInFlight(const util::CancelToken& caller) : m_kind(Kind::Run), m_token(caller) {
    watch_forks();
    ForkState& state = fork_state();
    // Waits out a fork being made: the child is then made without this run.
    const std::lock_guard gate(state.gate);
    const std::lock_guard work(state.work_mutex);
    state.runs.push_back(caller);
}

// Its run is in flight: no fork waits for the gate meanwhile, and one being
// made counts the run already.
WorkInFlight::WorkInFlight(LeftByRun, const util::CancelToken& work) : m_kind(Kind::LeftByRun), m_token(work) {
    watch_forks();
    ForkState& state = fork_state();
    const std::lock_guard lock(state.work_mutex);
    ++state.left_by_runs;
}

WorkInFlight::~WorkInFlight() {
    ForkState& state = fork_state();
    {
        const std::lock_guard work(state.work_mutex);
        if (m_kind == Kind::Run) {
            if (const auto run = std::ranges::find(state.runs, m_token); run != state.runs.end()) state.runs.erase(run);
        } else if (state.left_by_runs > 0) {  // none in a child that was forked meanwhile
            --state.left_by_runs;
        }
        if (m_token.cancel_requested()) state.wound_down = std::chrono::steady_clock::now();
    }
    state.work_ended.notify_all();
}

ForksHeldOff::ForksHeldOff() {
    if (t_forks_held_off++ > 0) return;
    watch_forks();
    ::pthread_rwlock_rdlock(&fork_state().openssl_threads);
}

ForksHeldOff::~ForksHeldOff() {
    if (--t_forks_held_off == 0) ::pthread_rwlock_unlock(&fork_state().openssl_threads);
}

ForksLetIn::ForksLetIn() : m_held(t_forks_held_off) {
    if (m_held == 0) return;
    t_forks_held_off = 0;
    ::pthread_rwlock_unlock(&fork_state().openssl_threads);
}

ForksLetIn::~ForksLetIn() {
    if (m_held == 0) return;
    ::pthread_rwlock_rdlock(&fork_state().openssl_threads);
    t_forks_held_off = m_held;
}

}  // namespace orbo::controlplane
