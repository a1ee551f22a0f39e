#include "controlplane/grpc_library.hpp"

#include <grpc/grpc.h>
#include <grpc/support/log.h>

#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "controlplane/fork_handling.hpp"
#include "controlplane/library_log.hpp"
#include "util/log.hpp"

// grpc 1.51 exports these, but declares them only in its internal headers:
// the switch of its fork support that leaves the environment alone, and its
// experiments, read once, on first use.
namespace grpc_core {
class Fork {
public:
    static void Enable(bool enable);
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
    if (auto usable = check_library_use(); !usable) return usable;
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
    });
    note_library_calls();
    return {};
}

}  // namespace orbo::controlplane
