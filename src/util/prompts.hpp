#pragma once
// Interactive questions on a terminal (standard error in the product), drawn
// plainly without colours: a yes/no confirmation, a choice from a list and a
// line of text. Each prompt holds the terminal in raw mode while it waits and
// always restores it, also when it fails or is interrupted.

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/cancel.hpp"
#include "util/case_error.hpp"
#include "util/error.hpp"
#include "util/terminal.hpp"

namespace orbo::util {

enum class PromptErrorKind {
    Io,           // no terminal, or reading or writing it failed
    Interrupted,  // Ctrl-C, or the prompter's cancel token fired
};

// Why a prompt gave no answer. Both cases carry the reason and display as
// "IO error: <reason>", for example "IO error: not a terminal".
class PromptError : public CaseError<PromptError, PromptErrorKind, std::string> {
public:
    static constexpr std::array k_cases{
        Case{Kind::Io, "Io", "IO error: {}"},
        Case{Kind::Interrupted, "Interrupted", "IO error: {}"},
    };

    static PromptError io(std::string detail) { return {Kind::Io, std::move(detail)}; }
    static PromptError interrupted() { return {Kind::Interrupted, "interrupted"}; }

private:
    PromptError(Kind kind, std::string detail) : CaseError(kind, std::move(detail)) {}
};
static_assert(cases_follow_kinds(PromptError::k_cases));

template <class T>
using PromptResult = std::expected<T, PromptError>;

// Asks questions on one terminal. Every prompt first checks that the terminal
// is interactive ("IO error: not a terminal" otherwise) and asks nothing when
// it is not. When the user presses Ctrl-C the prompt ends with
// `PromptError::Kind::Interrupted` and also cancels `cancel`, so whoever holds
// a copy of the token learns of the interruption even after the error was
// turned into another type.
class Prompter {
public:
    explicit Prompter(Terminal& terminal, CancelToken cancel = CancelToken())
        : m_terminal(terminal), m_cancel(std::move(cancel)) {}

    // "<prompt> [y/n] "; there is no preset answer: only y or n (either case)
    // answers. The line then reads "<prompt> yes" or "<prompt> no".
    PromptResult<bool> confirm(std::string_view prompt);

    // "<prompt>:" above the items, the current one marked "> ". Up/k and
    // Down/j/Tab move (wrapping around), Enter or Space chooses. Without a
    // preselected item nothing is marked and Enter does nothing until the user
    // moves. The menu cannot be left without a choice. Gives the item's index;
    // the line then reads "<prompt>: <item>". A list without items is an error.
    PromptResult<std::size_t> select(std::string_view prompt, const std::vector<std::string>& items,
                                     std::optional<std::size_t> preselected);

    // "<prompt> [<default>]: "; an empty answer takes the default. The answer
    // is returned as typed, without trimming.
    PromptResult<std::string> text_with_default(std::string_view prompt, std::string_view default_answer);

    // "<prompt>: "; an empty answer is refused and the question asked again.
    PromptResult<std::string> text_required(std::string_view prompt);

private:
    PromptResult<std::string> text(std::string_view prompt, std::optional<std::string_view> default_answer);

    Terminal& m_terminal;
    CancelToken m_cancel;
};

}  // namespace orbo::util
