#include "sdk/internal/step_ui.hpp"

namespace orbo::sdk::internal {
namespace {

constexpr std::string_view k_check_mark = "\u2713";
constexpr std::string_view k_cross = "\u2717";
constexpr std::string_view k_bullet = "\u2023";

}  // namespace

void ConsoleLines::step_success(std::string_view name) const {
    if (m_indentation == Indentation::On) {
        write(m_console.style().dim(" " + std::string(k_bullet) + " " + std::string(name)));
        return;
    }
    write(m_console.style().green(k_check_mark) + " " + std::string(name));
}

void ConsoleLines::step_error(std::string_view name) const {
    write(m_console.style().red(k_cross) + " " + std::string(name));
}

void ConsoleLines::display(std::string_view message) const {
    const std::string_view lead = m_indentation == Indentation::On ? "   " : " ";
    write(m_console.style().dim(std::string(lead) + std::string(k_bullet) + " " + std::string(message)));
}

void ConsoleLines::write(const std::string& line) const {
    // Progress output is best effort (a closed pipe must not fail the run),
    // so the write's status is dropped on purpose.
    (void)m_console.line(line);
}

}  // namespace orbo::sdk::internal
