#include "support/scripted_terminal.hpp"

namespace orbo::testing {

void ScriptedTerminal::fail_writes_after(int writes, std::string message) {
    m_writes_left = writes;
    m_write_failure = std::move(message);
}

util::Status ScriptedTerminal::enter_raw_mode() {
    if (m_raw_failure) return util::fail(*m_raw_failure);
    m_raw = true;
    ++m_raw_entries;
    return {};
}

util::Status ScriptedTerminal::write(std::string_view bytes) {
    if (m_writes_left == 0) return util::fail(m_write_failure);
    if (m_writes_left > 0) --m_writes_left;
    m_output += bytes;
    return {};
}

util::Result<util::Key> ScriptedTerminal::read_key(const util::CancelToken& cancel) {
    if (!m_raw) ++m_reads_outside_raw;
    if (cancel.cancelled()) return util::Key::of(util::Key::Code::Interrupt);
    if (m_position >= m_keys.size()) return util::fail(k_script_ended);
    // The whole script is at hand, so nothing more may follow a cut-short
    // sequence: it decodes as it stands.
    const auto decoded = util::decode_key(std::string_view(m_keys).substr(m_position), util::MoreInput::None);
    m_position += decoded.length;
    return decoded.key;
}

}  // namespace orbo::testing
