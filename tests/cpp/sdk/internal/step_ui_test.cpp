/*
 * Tests RunSteps, a builder that chains named steps and display messages over a move-only State,
 * runs them in order and reports each event to its listeners, and ConsoleListener, which turns
 * those events into lines. Recorder captures events as text with the state's value, while add and
 * failing build the step actions. Each run is made on an rvalue runner, either a temporary or
 * std::move(runner), so the runner is used up by run. The cases cover event order, stopping at the
 * first failure, one message shared by all listeners, release of listeners, console lines with and
 * without colour and indentation, ignored write failures, and default output to standard output.
 */
#include "sdk/internal/step_ui.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/redirected_stdout.hpp"
#include "support/temp_dir.hpp"
#include "util/files.hpp"

namespace orbo::sdk::internal {
namespace {

// Move-only on purpose: the runner must hand the state on without copying it.
struct State {
    int value = 0;
    // A unique_ptr member deletes State's copy constructor, so the runner must move the state; the
    // trail also shows which actions ran on the state that comes back.
    std::unique_ptr<std::vector<std::string>> trail = std::make_unique<std::vector<std::string>>();
};

struct TestError {
    // Carries only the text that Recorder logs and the failure test compares.
    std::string text;
};

using Runner = RunSteps<State, TestError>;
using Outcome = std::expected<State, TestError>;

// Records every call as one text, with the state's value where there is one.
class Recorder final : public StepListener<State, TestError> {
public:
    // Each event becomes "kind name value", with the value of the state passed in at that point.
    void on_step_start(std::string_view name, const State& state) override {
        events.push_back("start " + std::string(name) + " " + std::to_string(state.value));
    }
    void on_step_success(std::string_view name, const State& state) override {
        events.push_back("success " + std::string(name) + " " + std::to_string(state.value));
    }
    // Errors carry no state, so the error text stands where the value would be.
    void on_step_error(std::string_view name, const TestError& error) override {
        events.push_back("error " + std::string(name) + " " + error.text);
    }
    // The message comes before the value, so "display first 0 0" is the message "first 0" seen
    // with value 0.
    void on_display(std::string_view message, const State& state) override {
        events.push_back("display " + std::string(message) + " " + std::to_string(state.value));
    }
    std::vector<std::string> events;
};

// The action takes the state by value, changes it and returns it, which moves the move-only State
// through.
Runner::Action add(int amount) {
    return [amount](State state) -> Outcome {
        state.value += amount;
        state.trail->push_back("add " + std::to_string(amount));
        return state;
    };
}

Runner::Action failing(std::string text) {
    // Ignores the state it is given and returns the error with the captured text.
    return [text = std::move(text)](State) -> Outcome { return std::unexpected(TestError{text}); };
}

TEST(RunSteps, EmptyRunKeepsTheStateAndWritesNothing) {
    auto sink = std::make_shared<std::string>();
    auto recorder = std::make_shared<Recorder>();
    // Two listeners, a Recorder and a console writing into sink, so one run checks both stay
    // silent.
    Runner runner({recorder, std::make_shared<ConsoleListener<State, TestError>>(util::Console::into(sink))});
    State initial;
    initial.value = 7;
    initial.trail->push_back("kept");

    // With no steps, run hands back the initial state, value 7 and trail {"kept"}, without firing
    // any event.
    auto result = std::move(runner).run(std::move(initial));

    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->value, 7);
    EXPECT_EQ(*result->trail, std::vector<std::string>{"kept"});
    EXPECT_TRUE(recorder->events.empty());
    EXPECT_EQ(*sink, "");
}

TEST(RunSteps, ReportsEveryEntryInOrderWithTheStateOfThatPoint) {
    auto recorder = std::make_shared<Recorder>();
    auto result = Runner({recorder})
                      .display([](const State& s) { return "first " + std::to_string(s.value); })
                      .step("one", add(1))
                      .display([](const State& s) { return "after one " + std::to_string(s.value); })
                      .step("two", add(10))
                      .run(State{});

    ASSERT_TRUE(result.has_value());
    // 0 + 1 from step one + 10 from step two gives 11.
    EXPECT_EQ(result->value, 11);
    EXPECT_EQ(*result->trail, (std::vector<std::string>{"add 1", "add 10"}));
    // A display before the first action sees the initial state; success sees
    // the state the action returned, not the one it was given.
    EXPECT_EQ(recorder->events, (std::vector<std::string>{
                                    "display first 0 0",
                                    "start one 0",
                                    "success one 1",
                                    "display after one 1 1",
                                    "start two 1",
                                    "success two 11",
                                }));
}

TEST(RunSteps, FirstFailureStopsTheRunWithThatError) {
    auto recorder = std::make_shared<Recorder>();
    // Counters show whether anything after the failing step is even built or called.
    int later_builds = 0;
    bool third_called = false;
    auto result = Runner({recorder})
                      .step("one", add(1))
                      .step("two", failing("broken"))
                      .display([&later_builds](const State&) {
                          ++later_builds;
                          return std::string("never");
                      })
                      .step("three",
                            [&third_called](State s) -> Outcome {
                                third_called = true;
                                return s;
                            })
                      .run(State{});

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, "broken");
    // The display after the failing step is never built, not just left unshown.
    EXPECT_EQ(later_builds, 0);
    EXPECT_FALSE(third_called);
    // The failing step gets start and error but no success, and nothing after it appears.
    EXPECT_EQ(recorder->events, (std::vector<std::string>{
                                    "start one 0",
                                    "success one 1",
                                    "start two 1",
                                    "error two broken",
                                }));
}

TEST(RunSteps, EveryListenerGetsTheSameMessageBuiltOnce) {
    auto first = std::make_shared<Recorder>();
    auto second = std::make_shared<Recorder>();
    int builds = 0;
    auto result = Runner({first, second})
                      .step("one", add(2))
                      .display([&builds](const State& s) {
                          // builds counts every time the message is built; "built 1/2" means the
                          // first build, seen with value 2.
                          return "built " + std::to_string(++builds) + "/" + std::to_string(s.value);
                      })
                      .run(State{});

    ASSERT_TRUE(result.has_value());
    // Both listeners received "built 1/2", so one build was shared rather than one per listener.
    EXPECT_EQ(builds, 1);
    const std::vector<std::string> expected{"start one 0", "success one 2", "display built 1/2 2"};
    EXPECT_EQ(first->events, expected);
    EXPECT_EQ(second->events, expected);
}

TEST(RunSteps, ListenersAreReleasedAfterTheRun) {
    auto recorder = std::make_shared<Recorder>();
    // The weak_ptr tracks the Recorder without keeping it alive.
    std::weak_ptr<Recorder> watch = recorder;
    {
        // The recorder is moved in, so the runner holds the only strong reference.
        Runner runner({std::move(recorder)});
        runner.step("one", failing("x"));
        (void)std::move(runner).run(State{});
    }
    // Expired means nothing the runner passed the listener to still holds it once the run and the
    // runner's scope are over.
    EXPECT_TRUE(watch.expired());
}

// A console listener's lines for one run: two steps, a display line carrying a
// styled piece of its own, and a failing third step.
std::string console_run(bool colours, Indentation indentation) {
    auto sink = std::make_shared<std::string>();
    const auto console = util::Console::into(sink, colours);
    // The styled piece is built from the same console's style, so it is plain when colours are off
    // and nests inside the display line's own styling when on.
    const auto underlined = console.style().underline("demo");
    auto result = Runner({std::make_shared<ConsoleListener<State, TestError>>(console, indentation)})
                      .step("Resolve deployment", add(1))
                      .display([underlined](const State&) { return "Deployment " + underlined + " ready"; })
                      .step("Create Package", add(1))
                      .step("Start Remote Job", failing("the error text is never printed"))
                      .run(State{});
    // The run fails at the third step; the expected lines never contain the error text.
    EXPECT_FALSE(result.has_value());
    return *sink;
}

TEST(ConsoleListener, Lines) {
    struct Case {
        const char* name;
        bool colours;
        Indentation indentation;
        std::string expected;
    };
    // Without indentation a success is a check mark, a display line a bullet after one space, and
    // a failure a cross; with indentation successes become bullets after one space, display lines
    // move to three spaces, and the failure line stays the same.
    const Case cases[] = {
        {"plain", false, Indentation::Off,
         "\u2713 Resolve deployment\n"
         " \u2023 Deployment demo ready\n"
         "\u2713 Create Package\n"
         "\u2717 Start Remote Job\n"},
        {"coloured", true, Indentation::Off,
         "\x1b[32m\u2713\x1b[0m Resolve deployment\n"
         "\x1b[2m \u2023 Deployment \x1b[4mdemo\x1b[0m ready\x1b[0m\n"
         "\x1b[32m\u2713\x1b[0m Create Package\n"
         "\x1b[31m\u2717\x1b[0m Start Remote Job\n"},
        {"indented plain", false, Indentation::On,
         " \u2023 Resolve deployment\n"
         "   \u2023 Deployment demo ready\n"
         " \u2023 Create Package\n"
         "\u2717 Start Remote Job\n"},
        {"indented coloured", true, Indentation::On,
         "\x1b[2m \u2023 Resolve deployment\x1b[0m\n"
         "\x1b[2m   \u2023 Deployment \x1b[4mdemo\x1b[0m ready\x1b[0m\n"
         "\x1b[2m \u2023 Create Package\x1b[0m\n"
         "\x1b[31m\u2717\x1b[0m Start Remote Job\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(console_run(c.colours, c.indentation), c.expected);
    }
}

TEST(ConsoleListener, FailedWritesDoNotDisturbTheRun) {
    int attempts = 0;
    // The writer counts attempts and reports every write as failed; colours are off.
    util::Console broken(
        [&attempts](std::string_view) {
            ++attempts;
            return false;
        },
        false);
    auto result = Runner({std::make_shared<ConsoleListener<State, TestError>>(broken)})
                      .step("one", add(1))
                      .display([](const State&) { return std::string("shown"); })
                      .step("two", add(1))
                      .run(State{});
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->value, 2);
    // 3 attempts are two success lines and one display line; the console writes no line for a
    // step's start, matching the Lines cases.
    EXPECT_EQ(attempts, 3);
}

// The default runner reports to standard output; fd 1 is redirected to a file
// for the length of the run.
TEST(RunSteps, DefaultListenerWritesToStandardOutput) {
    testing::ScratchDir dir;
    // NO_COLOR set and CLICOLOR_FORCE unset make the default console write plain text, so the
    // expected string has no escapes.
    testing::ScopedEnv no_colour("NO_COLOR", "1");
    testing::ScopedEnv no_force("CLICOLOR_FORCE", nullptr);
    const auto target = dir.path() / "stdout.txt";
    testing::RedirectedStdout redirected(target);
    ASSERT_TRUE(redirected.active());

    auto result =
        Runner().step("Only step", add(1)).display([](const State&) { return std::string("note"); }).run(State{});

    // Restored before any assertion, so a failure message goes to the real standard output and the
    // file holds only the run's lines.
    redirected.restore();
    ASSERT_TRUE(result.has_value());
    // One success line for the step and one display line, the same layout as the plain case.
    EXPECT_EQ(util::files::read_file(target).value_or("<unreadable>"), "\u2713 Only step\n \u2023 note\n");
}

}  // namespace
}  // namespace orbo::sdk::internal
