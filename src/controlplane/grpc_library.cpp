#include "controlplane/grpc_library.hpp"

#include <pthread.h>
#include <sys/stat.h>

#include <grpc/grpc.h>
#include <grpc/support/log.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "controlplane/library_log.hpp"
#include "util/descriptor_numbers.hpp"
#include "util/log.hpp"

// grpc 1.51 exports these, but declares them only in its internal headers:
// its fork handlers, which it registers itself only in builds for other
// languages' bindings; the switch of its fork support that leaves the
// environment alone, and whether it is on; its poller's name (only two of
// them can be prepared for a fork) and the poller's reset in a child, which
// its child handler runs; whether it prepared the last fork (its executor
// stops its threads only then); and its experiments, read once, on first use.
void grpc_prefork();
void grpc_postfork_parent();
void grpc_postfork_child();
const char* grpc_get_poll_strategy_name();
namespace grpc_core {
class Fork {
public:
    using child_postfork_func = void (*)();
    static void Enable(bool enable);
    static bool Enabled();
    static void SetResetChildPollingEngineFunc(child_postfork_func reset_child_polling_engine);
    static child_postfork_func GetResetChildPollingEngineFunc();
};
class Executor {
public:
    static bool IsThreadedDefault();
};
bool IsExperimentEnabled(std::size_t experiment_id);
struct ExperimentMetadata {
    const char* name;
    const char* description;
    bool default_value;
};
extern const ExperimentMetadata g_experiment_metadata[];
}  // namespace grpc_core

namespace orbo::controlplane {
namespace {

// The experiment whose poller keeps a forked child on its parent's poller:
// it replaces the library's reset of the child's poller with its own. Its
// place in the library's table of experiments.
constexpr std::string_view k_polling_experiment = "posix_event_engine_enable_polling";
constexpr std::size_t k_polling_experiment_index = 12;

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
    // When the last piece of work that was winding down ended.
    std::chrono::steady_clock::time_point wound_down{};
    std::atomic<bool> library_started{false};
    // Set by the prepare handler, read by the other two.
    bool prepared_library = false;
    bool busy_at_fork = false;
    // In a child forked while work was in flight, for good (its own children too).
    std::atomic<bool> refused{false};
    // Set by a fork of a process whose children go to another PID namespace
    // than its own, after the library started: in that process and in the
    // child, for good (see children_in_another_pid_namespace).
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
// as after unshare(CLONE_NEWPID): the kernel then refuses it new threads, so
// the library's threads, stopped for a fork, never come back, and the next
// fork's prepare would wait for them for ever. Until the first child enters
// the new namespace the link to it names none: it is there, but leads
// nowhere. False where the kernel does not tell (no /proc, or one without
// pid_for_children).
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

// With work in flight the library is left alone: its handlers would stop and
// restart its threads under the parent's live calls, and the child, which
// refuses the library, needs nothing of it. Work that is only winding down is
// waited for first, for a bounded time. Otherwise the library prepares the
// fork, so that the child gets a state of its own; it prepares only when no
// other thread is inside it.
void prepare_fork() {
    ForkState& state = fork_state();
    state.gate.lock();
    // Such a process and its child both share the library's state as it
    // is, so neither may use it again: the library is left alone, and
    // nothing is waited for: the library's threads could not come back.
    if (state.library_started.load() && children_in_another_pid_namespace()) {
        state.refused_for_namespace.store(true);
        state.prepared_library = false;
        state.busy_at_fork = false;
        // Held until after the fork, as below.
        state.work_mutex.lock();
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
    // ending it would wait for the fork, and the fork for it, for ever.
    if (!state.busy_at_fork) std::this_thread::sleep_until(state.wound_down + WorkInFlight::k_library_settles);
    // Held until after the fork: a thread that holds it at the fork would
    // leave it held in the child for good.
    work.release();
    // A child that refused the library never starts it: its state is the
    // parent's, in the middle of the parent's work.
    state.prepared_library = state.library_started.load() && !state.refused.load() && !state.busy_at_fork;
    if (state.prepared_library && !prepare_library(deadline)) state.busy_at_fork = true;
}

void after_fork_in_parent() {
    ForkState& state = fork_state();
    if (state.prepared_library) grpc_postfork_parent();
    state.work_mutex.unlock();
    state.gate.unlock();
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
    // None of the parent's threads runs here.
    state.runs.clear();
    state.left_by_runs = 0;
    state.work_mutex.unlock();
    state.gate.unlock();
}

void watch_forks() {
    static std::once_flag once;
    std::call_once(once, [] { ::pthread_atfork(prepare_fork, after_fork_in_parent, after_fork_in_child); });
}

// The gRPC library writes its own diagnostics (a failed TLS handshake, for
// one) to standard error; they belong in the debug log instead, without a
// byte its connections carry or a credential its traces would quote.
void forward_library_log(gpr_log_func_args* args) {
    ORBO_DEBUG("orbo_controlplane::grpc", "{}:{}: {}", args->file, args->line,
               library_record(args->message != nullptr ? args->message : "", library_secrets()));
}

std::string_view without_blanks(std::string_view text) {
    constexpr std::string_view k_blanks = " \t\n\v\f\r";
    const auto first = text.find_first_not_of(k_blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(k_blanks) - first + 1);
}

// Whether the library's list of experiments names `name`, to switch it on or
// (with a leading '-') off: entries are separated by commas, blanks around
// them ignored.
bool names_experiment(std::string_view list, std::string_view name) {
    while (!list.empty()) {
        const auto comma = list.find(',');
        std::string_view entry = without_blanks(list.substr(0, comma));
        if (!entry.empty() && entry.front() == '-') entry.remove_prefix(1);
        if (entry == name) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// Whether the library would run the experimental poller of its own accord:
// the default is compiled in (off where the library is built with NDEBUG,
// as the wheel's is; on in Debian's shared library), and the user's list of
// experiments, which the library reads itself, is silent on it.
bool polls_by_default(const char* users) {
    const grpc_core::ExperimentMetadata& polling = grpc_core::g_experiment_metadata[k_polling_experiment_index];
    if (polling.name == nullptr || polling.name != k_polling_experiment || !polling.default_value) return false;
    return users == nullptr || !names_experiment(users, k_polling_experiment);
}

// The library reads GRPC_EXPERIMENTS once, when it first asks for an
// experiment, and offers no other way to switch one: where it would poll of
// its own accord, the variable holds the switch for that read alone, and
// the processes this one starts see the user's own value (or none).
void settle_experiments() {
    const char* value = std::getenv("GRPC_EXPERIMENTS");
    if (!polls_by_default(value)) return;
    const std::optional<std::string> users = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    std::string list = users.value_or("");
    if (!without_blanks(list).empty()) list += ",";
    list += "-";
    list += k_polling_experiment;
    ::setenv("GRPC_EXPERIMENTS", list.c_str(), 1);
    grpc_core::IsExperimentEnabled(0);
    if (users) {
        ::setenv("GRPC_EXPERIMENTS", users->c_str(), 1);
    } else {
        ::unsetenv("GRPC_EXPERIMENTS");
    }
}

}  // namespace

void settle_library_switches() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Made before the fork handlers are registered, so that a forked
        // child has a fresh one before the library's handler can log: a
        // thread of the parent may have held its lock at the fork.
        library_secrets();
        gpr_set_log_function(forward_library_log);
        settle_experiments();
    });
}

util::Status start_library() {
    watch_forks();
    if (fork_state().refused.load()) {
        return util::fail(util::Error(
            "This process was forked while control-plane calls were in flight: it cannot use the connection state "
            "it inherited",
            {"fork before submitting, or start child processes with multiprocessing's \"spawn\" or \"forkserver\" "
             "method"}));
    }
    if (children_in_another_pid_namespace()) {
        return util::fail(util::Error(
            "This process put its children in a PID namespace of their own (unshare(CLONE_NEWPID)): it can start "
            "no thread, and control-plane connections need them",
            {"call unshare(CLONE_NEWPID) in a child process, and submit from any process but that one"}));
    }
    if (fork_state().refused_for_namespace.load()) {
        return util::fail(util::Error(
            "This process was forked by one that had put its children in a PID namespace of their own "
            "(unshare(CLONE_NEWPID)) after making control-plane calls: it cannot use the connection state it "
            "inherited",
            {"call unshare(CLONE_NEWPID) in a process that has made no control-plane call"}));
    }
    static std::once_flag once;
    std::call_once(once, [] {
        settle_library_switches();
        // A process that forks after a call (multiprocessing does by default)
        // needs the library's fork handlers: without them a child shares the
        // parent's poller and has none of its threads. The user's own
        // setting of GRPC_ENABLE_FORK_SUPPORT is read by the library itself.
        if (std::getenv("GRPC_ENABLE_FORK_SUPPORT") == nullptr) grpc_core::Fork::Enable(true);
        // Held for the life of the process: when the last channel goes, the
        // library would otherwise shut itself down, which can block for
        // seconds on its executor threads.
        grpc_init();
        fork_state().library_started.store(true);
    });
    return {};
}

WorkInFlight::WorkInFlight(const util::CancelToken& caller) : m_caller(caller) {
    watch_forks();
    ForkState& state = fork_state();
    // Waits out a fork being made: the child is then made without this run.
    const std::lock_guard gate(state.gate);
    const std::lock_guard work(state.work_mutex);
    state.runs.push_back(caller);
}

// Its run is in flight: no fork waits for the gate meanwhile, and one being
// made counts the run already.
WorkInFlight::WorkInFlight(LeftByRun) {
    watch_forks();
    ForkState& state = fork_state();
    const std::lock_guard work(state.work_mutex);
    ++state.left_by_runs;
}

WorkInFlight::~WorkInFlight() {
    ForkState& state = fork_state();
    {
        const std::lock_guard work(state.work_mutex);
        if (m_caller) {
            if (const auto run = std::ranges::find(state.runs, *m_caller); run != state.runs.end())
                state.runs.erase(run);
        } else if (state.left_by_runs > 0) {  // none in a child that was forked meanwhile
            --state.left_by_runs;
        }
        if (!m_caller || m_caller->cancel_requested()) state.wound_down = std::chrono::steady_clock::now();
    }
    state.work_ended.notify_all();
}

}  // namespace orbo::controlplane
