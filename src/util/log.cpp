/*
 * Writes log records to standard error, filtered per target by a spec read once from ORBO_LOG
 * ("error" when unset), with colour chosen by ORBO_LOG_STYLE. init_from_env builds an immutable
 * Logger and publishes it through an atomic pointer. Until that happens, enabled() is false and
 * write() drops every record. Callers check enabled() before formatting a message. write() then
 * adds a UTC time, the level and the target, folds the message onto one line and hands it, under a
 * mutex, to the test sink if one is set or else to standard error.
 */
#include "util/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "util/fd.hpp"
#include "util/style.hpp"
#include "util/text.hpp"

namespace orbo::util::log {
namespace {

// Lower-cases ASCII letters only, so "WARN" and "Warn" both parse; "warning" does not, and returns
// nullopt.
std::optional<Level> parse_level(std::string_view text) {
    std::string lower;
    for (char c : text) {
        lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    if (lower == "off") return Level::Off;
    if (lower == "error") return Level::Error;
    if (lower == "warn") return Level::Warn;
    if (lower == "info") return Level::Info;
    if (lower == "debug") return Level::Debug;
    if (lower == "trace") return Level::Trace;
    return std::nullopt;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// A rule matches its own name or a name below it at a "::" boundary: "net" matches "net" and
// "net::grpc" but not "network".
bool target_matches(std::string_view rule, std::string_view target) {
    if (target.substr(0, rule.size()) != rule) return false;
    return target.size() == rule.size() || target.substr(rule.size(), 2) == "::";
}

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
        case Level::Off: break;
    }
    return "OFF";
}

std::string_view level_colour(Level level) {
    switch (level) {
        case Level::Error: return "\x1b[31m";
        case Level::Warn: return "\x1b[33m";
        case Level::Info: return "\x1b[32m";
        case Level::Debug: return "\x1b[34m";
        case Level::Trace: return "\x1b[36m";
        case Level::Off: break;
    }
    return "";
}

// The logger's whole state: set once by init_from_env, read-only afterwards.
struct Logger {
    Filter filter;
    bool colour = false;
};

std::once_flag g_init_once;
// Null until init_from_env; the release store and acquire loads let a reader see the Logger fully
// built.
std::atomic<const Logger*> g_logger{nullptr};
std::mutex g_sink_mutex;
// Guarded by g_sink_mutex, both when it is set and when it is called.
std::function<void(std::string_view)> g_test_sink;

}  // namespace

// Items are split at commas and trimmed. A bare level replaces the default, so the last one wins.
// A "target=level" item with an unknown level is dropped. Example: "warn,net=debug,db" gives a
// default of Warn, net at Debug and db at Trace.
Filter Filter::parse(std::string_view spec) {
    Filter filter;
    while (!spec.empty()) {
        const auto comma = spec.find(',');
        const std::string_view item = trim(spec.substr(0, comma));
        spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
        if (item.empty()) continue;
        const auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            // A bare level sets the default; a bare name enables that target fully.
            if (auto level = parse_level(item)) {
                filter.m_default = *level;
            } else {
                filter.m_targets.emplace_back(std::string(item), Level::Trace);
            }
            continue;
        }
        const std::string_view target = trim(item.substr(0, eq));
        if (auto level = parse_level(trim(item.substr(eq + 1)))) {
            filter.m_targets.emplace_back(std::string(target), *level);
        }
    }
    return filter;
}

Level Filter::level_for(std::string_view target) const {
    Level level = m_default;
    std::size_t best = 0;
    bool found = false;
    for (const auto& [rule, rule_level] : m_targets) {
        // The longest matching rule wins, and ">=" lets a later rule of equal length win.
        // "net=info,net=debug" gives Debug; for "net::grpc", a "net::grpc" rule beats a "net"
        // rule.
        if (target_matches(rule, target) && (!found || rule.size() >= best)) {
            best = rule.size();
            level = rule_level;
            found = true;
        }
    }
    return level;
}

// The most verbose level that any target can reach, taken from the same ordering that enabled()
// compares with "<=".
Level Filter::max_level() const {
    Level level = m_default;
    for (const auto& entry : m_targets) {
        if (entry.second > level) level = entry.second;
    }
    return level;
}

namespace {

// Intentionally never freed: records may be written until process exit.
const Logger* logger_from_env() {
    const char* spec = std::getenv("ORBO_LOG");
    const char* style = std::getenv("ORBO_LOG_STYLE");
    // Freed never, so a pointer that write() loaded stays valid while another thread replaces the
    // logger.
    auto* logger = new Logger{Filter::parse(spec ? spec : "error"), false};
    const std::string_view style_text = style ? style : "auto";
    // Any other style, unset included, asks whether standard error takes colours.
    if (style_text == "always") {
        logger->colour = true;
    } else if (style_text == "never") {
        logger->colour = false;
    } else {
        logger->colour = style::colours_enabled(STDERR_FILENO);
    }
    return logger;
}

}  // namespace

void init_from_env() {
    // call_once builds one Logger even when first calls race, and later calls do nothing, so later
    // changes to the variables are not seen.
    std::call_once(g_init_once, [] { g_logger.store(logger_from_env(), std::memory_order_release); });
}

void reinit_from_env_for_tests() {
    // Using up the once flag first keeps a later init_from_env from replacing the logger built
    // here.
    init_from_env();
    // The one before stays: another thread may be reading it.
    g_logger.store(logger_from_env(), std::memory_order_release);
}

bool enabled(Level level, std::string_view target) {
    const Logger* logger = g_logger.load(std::memory_order_acquire);
    // A record at Off is never written, and nothing is written before the logger exists.
    return logger != nullptr && level != Level::Off && level <= logger->filter.level_for(target);
}

void write(Level level, std::string_view target, std::string_view message) {
    const Logger* logger = g_logger.load(std::memory_order_acquire);
    if (logger == nullptr) return;
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[32];
    // The UTC stamp is twenty characters plus its terminator, well inside the 32-byte buffer.
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    const std::string_view name = level_name(level);
    // The level name is padded to five columns so "WARN" lines up with "ERROR". The coloured form
    // dims the brackets and resets after each escape.
    std::string line = logger->colour ? fmt::format("\x1b[2m[\x1b[0m{} {}{:<5}\x1b[0m {}\x1b[2m]\x1b[0m ", stamp,
                                                    level_colour(level), name, target)
                                      : fmt::format("[{} {:<5} {}] ", stamp, name, target);
    // One line a record, whatever its message holds (the gRPC library's
    // records quote metadata and certificates line by line).
    text::append_one_line(line, message);
    line += '\n';
    // The lock keeps lines from different threads from interleaving, and keeps set_sink_for_tests
    // from swapping the sink mid-call.
    std::lock_guard lock(g_sink_mutex);
    if (g_test_sink) {
        g_test_sink(line);
        return;
    }
    // Nowhere left to report a record that could not be written.
    (void)write_all(STDERR_FILENO, line);
}

void debug_failure(std::string_view target, const Error& error) {
    // Checking first skips building chain_line() when Debug is off for the target.
    if (enabled(Level::Debug, target)) write(Level::Debug, target, "Failure: " + error.chain_line());
}

void set_sink_for_tests(std::function<void(std::string_view line)> sink) {
    std::lock_guard lock(g_sink_mutex);
    g_test_sink = std::move(sink);
}

}  // namespace orbo::util::log
