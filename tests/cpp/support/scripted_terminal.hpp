#pragma once
// A terminal for prompt tests: keys come from a script of raw bytes (decoded
// as a real terminal's would be), everything written is kept, and raw mode is
// tracked so tests can check that it was always left again.

#include <optional>
#include <string>

#include "util/terminal.hpp"

namespace orbo::testing {

class ScriptedTerminal final : public util::Terminal {
public:
    // `keys` as the terminal would send them, e.g. "\x1b[B\r" for Down, Enter.
    explicit ScriptedTerminal(std::string keys, bool interactive = true)
        : m_keys(std::move(keys)), m_interactive(interactive) {}

    // Scripting.
    void set_size(util::TerminalSize size) { m_size = size; }
    void fail_raw_mode(std::string message) { m_raw_failure = std::move(message); }
    // The write after `writes` successful ones fails (and every later one).
    void fail_writes_after(int writes, std::string message);
    // Reading past the end of the script fails with this text.
    static constexpr const char* k_script_ended = "script ended";

    // Inspection.
    [[nodiscard]] const std::string& output() const { return m_output; }
    [[nodiscard]] bool in_raw_mode() const { return m_raw; }
    [[nodiscard]] int raw_mode_entries() const { return m_raw_entries; }
    [[nodiscard]] int reads_outside_raw_mode() const { return m_reads_outside_raw; }
    [[nodiscard]] std::size_t unread_bytes() const { return m_keys.size() - m_position; }

    bool is_terminal() override { return m_interactive; }
    util::Status enter_raw_mode() override;
    void leave_raw_mode() override { m_raw = false; }
    util::Status write(std::string_view bytes) override;
    util::Result<util::Key> read_key(const util::CancelToken& cancel) override;
    std::optional<util::TerminalSize> size() override { return m_size; }

private:
    std::string m_keys;
    std::size_t m_position = 0;
    bool m_interactive;
    std::optional<util::TerminalSize> m_size;
    std::optional<std::string> m_raw_failure;
    int m_writes_left = -1;  // negative: unlimited
    std::string m_write_failure;
    std::string m_output;
    bool m_raw = false;
    int m_raw_entries = 0;
    int m_reads_outside_raw = 0;
};

}  // namespace orbo::testing
