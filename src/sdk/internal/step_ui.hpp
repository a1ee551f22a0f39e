#pragma once
// A run made of named steps over one state value: each action takes the state
// and returns the next one or an error, display entries print a line computed
// from the state between the steps, and listeners are told about every entry.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/console.hpp"

namespace orbo::sdk::internal {

// Told about every entry of a run, in order. None of the operations can change
// the state or the course of the run.
template <class State, class Error>
class StepListener {
public:
    virtual ~StepListener() = default;
    // Before an action is called, with the state it will receive.
    virtual void on_step_start(std::string_view name, const State& state) = 0;
    // After an action succeeded, with the state it returned.
    virtual void on_step_success(std::string_view name, const State& state) = 0;
    // After an action failed, with its error.
    virtual void on_step_error(std::string_view name, const Error& error) = 0;
    // After a display entry's message was built, with the current state.
    virtual void on_display(std::string_view message, const State& state) = 0;
};

// Whether the console lines are drawn as the nested lines of an outer step.
enum class Indentation { Off, On };

// The progress lines of a run, one whole line per call; independent of the
// state and error types. A failed write is dropped: a run must not fail
// because its progress could not be shown.
class ConsoleLines {
public:
    explicit ConsoleLines(util::Console console, Indentation indentation = Indentation::Off)
        : m_console(std::move(console)), m_indentation(indentation) {}

    // "✓ <name>" with the check mark green ("  ‣ <name>" dimmed when indented).
    void step_success(std::string_view name) const;
    // "✗ <name>" with the cross red; the error itself is the run's result.
    void step_error(std::string_view name) const;
    // " ‣ <message>" dimmed as a whole ("   ‣ <message>" when indented).
    void display(std::string_view message) const;

private:
    void write(const std::string& line) const;

    util::Console m_console;
    Indentation m_indentation;
};

// The listener that prints progress on standard output. It ignores states and
// errors: it shows step names and display messages only.
template <class State, class Error>
class ConsoleListener final : public StepListener<State, Error> {
public:
    // On the process's standard output, not indented.
    ConsoleListener() : m_lines(util::Console::standard_output()) {}
    explicit ConsoleListener(util::Console console, Indentation indentation = Indentation::Off)
        : m_lines(std::move(console), indentation) {}

    // Nothing is written: a long step shows no line until it ends.
    void on_step_start(std::string_view, const State&) override {}
    void on_step_success(std::string_view name, const State&) override { m_lines.step_success(name); }
    void on_step_error(std::string_view name, const Error&) override { m_lines.step_error(name); }
    void on_display(std::string_view message, const State&) override { m_lines.display(message); }

private:
    ConsoleLines m_lines;
};

// The ordered steps of one run. Build it, add entries in the order they must
// run, then run it once:
//
//   auto result = RunSteps<State, Error>()
//       .step("Resolve deployment", resolve)
//       .display([](const State& s) { return ...; })
//       .run(std::move(initial));
template <class State, class Error>
class RunSteps {
public:
    using Listener = StepListener<State, Error>;
    // Called at most once; takes the state by value and returns the next one.
    // (std::function rather than std::move_only_function, which libc++ lacks:
    // the steps' callables are copyable.)
    using Action = std::function<std::expected<State, Error>(State)>;
    // Called at most once; builds a message from the state at that point.
    using MessageBuilder = std::function<std::string(const State&)>;

    // One listener: a console listener on standard output.
    RunSteps() { m_listeners.push_back(std::make_shared<ConsoleListener<State, Error>>()); }
    explicit RunSteps(std::vector<std::shared_ptr<Listener>> listeners) : m_listeners(std::move(listeners)) {}

    RunSteps(RunSteps&&) noexcept = default;
    RunSteps& operator=(RunSteps&&) noexcept = default;
    RunSteps(const RunSteps&) = delete;
    RunSteps& operator=(const RunSteps&) = delete;

    // Appends a named action.
    RunSteps& step(std::string name, Action action) & {
        m_entries.emplace_back(ActionEntry{std::move(name), std::move(action)});
        return *this;
    }
    RunSteps&& step(std::string name, Action action) && { return std::move(step(std::move(name), std::move(action))); }

    // Appends an informational line built from the state when the run reaches it.
    RunSteps& display(MessageBuilder builder) & {
        m_entries.emplace_back(DisplayEntry{std::move(builder)});
        return *this;
    }
    RunSteps&& display(MessageBuilder builder) && { return std::move(display(std::move(builder))); }

    // Runs the entries in order and gives the final state, or the error of the
    // first action that failed (later entries are neither run nor reported).
    std::expected<State, Error> run(State state) && {
        auto entries = std::move(m_entries);
        auto listeners = std::move(m_listeners);
        for (auto& entry : entries) {
            if (auto* action = std::get_if<ActionEntry>(&entry)) {
                for (const auto& listener : listeners) listener->on_step_start(action->name, state);
                auto next = action->action(std::move(state));
                if (!next) {
                    for (const auto& listener : listeners) listener->on_step_error(action->name, next.error());
                    return std::unexpected(std::move(next.error()));
                }
                state = std::move(*next);
                for (const auto& listener : listeners) listener->on_step_success(action->name, state);
            } else {
                const std::string message = std::get<DisplayEntry>(entry).builder(state);
                for (const auto& listener : listeners) listener->on_display(message, state);
            }
        }
        return state;
    }

private:
    struct ActionEntry {
        std::string name;
        Action action;
    };
    struct DisplayEntry {
        MessageBuilder builder;
    };

    std::vector<std::variant<ActionEntry, DisplayEntry>> m_entries;
    std::vector<std::shared_ptr<Listener>> m_listeners;
};

}  // namespace orbo::sdk::internal
