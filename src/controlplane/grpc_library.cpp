#include "controlplane/grpc_library.hpp"

#include <pthread.h>
#include <sys/stat.h>

#include <grpc/grpc.h>
#include <grpc/support/log.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "controlplane/library_log.hpp"
#include "util/log.hpp"

// grpc 1.51 exports these, but declares them only in its internal headers:
// its fork handlers, which it registers itself only in builds for other
// languages' bindings; the switch of its fork support that leaves the
// environment alone; whether it prepared the last fork (its executor stops
// its threads only then); and its experiments, read once, on first use.
void grpc_prefork();
void grpc_postfork_parent();
void grpc_postfork_child();
namespace grpc_core {
class Fork {
public:
    static void Enable(bool enable);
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
    std::atomic<int> work_in_flight{0};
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

// With work in flight the library is left alone: its handlers would stop and
// restart its threads under the parent's live calls, and the child, which
// refuses the library, needs nothing of it. Otherwise the library prepares
// the fork, so that the child gets a state of its own; it prepares only when
// no other thread is inside it, which its executor's threads, stopped until
// after the fork, tell.
void prepare_fork() {
    ForkState& state = fork_state();
    state.gate.lock();
    // Such a process and its child both share the library's state as it
    // is, so neither may use it again: the library is left alone.
    if (state.library_started.load() && children_in_another_pid_namespace()) {
        state.refused_for_namespace.store(true);
        state.prepared_library = false;
        state.busy_at_fork = false;
        return;
    }
    state.busy_at_fork = state.work_in_flight.load() > 0;
    state.prepared_library = state.library_started.load() && !state.busy_at_fork;
    if (state.prepared_library) {
        grpc_prefork();
        if (grpc_core::Executor::IsThreadedDefault()) state.busy_at_fork = true;
    }
}

void after_fork_in_parent() {
    ForkState& state = fork_state();
    if (state.prepared_library) grpc_postfork_parent();
    state.gate.unlock();
}

void after_fork_in_child() {
    ForkState& state = fork_state();
    if (state.prepared_library) grpc_postfork_child();
    if (state.busy_at_fork) state.refused.store(true);
    state.work_in_flight.store(0);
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

WorkInFlight::WorkInFlight() {
    watch_forks();
    ForkState& state = fork_state();
    // Waits out a fork being made: the child is then made without this run.
    const std::lock_guard gate(state.gate);
    state.work_in_flight.fetch_add(1);
}

WorkInFlight::~WorkInFlight() { fork_state().work_in_flight.fetch_sub(1); }

}  // namespace orbo::controlplane
