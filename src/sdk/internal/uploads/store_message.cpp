#include "sdk/internal/uploads/store_message.hpp"

#include <algorithm>

namespace orbo::sdk::internal::uploads {
namespace {

constexpr std::string_view k_open = "<Message>";
constexpr std::string_view k_close = "</Message>";

void append_kept(std::string& to, std::string_view bytes) {
    const std::size_t room = StoreMessage::k_max_message - std::min(to.size(), StoreMessage::k_max_message);
    to.append(bytes.substr(0, room));
}

std::string last_bytes(std::string_view text, std::size_t count) {
    return std::string(text.substr(text.size() - std::min(count, text.size())));
}

}  // namespace

bool StoreMessage::take(std::string_view bytes) {
    if (m_phase == Phase::Before) {
        append_kept(m_start, bytes);
        // A tag may begin in the bytes of an earlier call.
        const std::string window = m_tail + std::string(bytes);
        const auto open = window.find(k_open);
        if (open == std::string::npos) {
            m_tail = last_bytes(window, k_open.size() - 1);
            return true;
        }
        // The tail is shorter than the tag, so the tag ends inside `bytes`.
        bytes.remove_prefix(open + k_open.size() - m_tail.size());
        m_tail.clear();
        m_phase = Phase::Inside;
    }
    if (m_phase == Phase::Inside) take_inside(bytes);
    return m_phase != Phase::Settled;
}

void StoreMessage::take_inside(std::string_view bytes) {
    append_kept(m_message, bytes);
    const std::string window = m_tail + std::string(bytes);
    // The message ends at the first tag of either kind.
    const auto end = std::min(window.find(k_close), window.find(k_open));
    if (end == std::string::npos) {
        m_inside += bytes.size();
        m_tail = last_bytes(window, k_close.size() - 1);
        return;
    }
    const std::size_t length = m_inside - m_tail.size() + end;
    if (length < m_message.size()) m_message.resize(length);
    m_tail.clear();
    m_phase = Phase::Settled;
}

const std::string& StoreMessage::text() const { return m_phase == Phase::Before ? m_start : m_message; }

}  // namespace orbo::sdk::internal::uploads
