#pragma once
// Sends fd 1 to a file for the length of a test, so that what the code under
// test writes to standard output can be read back. What the C library holds
// in its stdout buffer is written out first, to the real standard output.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace orbo::testing {

class RedirectedStdout {
public:
    explicit RedirectedStdout(const std::filesystem::path& target) {
        std::fflush(stdout);
        m_saved = ::dup(STDOUT_FILENO);
        const int file = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (m_saved >= 0 && file >= 0) m_active = ::dup2(file, STDOUT_FILENO) == STDOUT_FILENO;
        if (file >= 0) ::close(file);
    }
    RedirectedStdout(const RedirectedStdout&) = delete;
    RedirectedStdout& operator=(const RedirectedStdout&) = delete;
    ~RedirectedStdout() { restore(); }

    [[nodiscard]] bool active() const { return m_active; }

    // Gives fd 1 back; nothing is flushed on the way.
    void restore() {
        if (m_active) ::dup2(m_saved, STDOUT_FILENO);
        if (m_saved >= 0) ::close(m_saved);
        m_active = false;
        m_saved = -1;
    }

private:
    int m_saved = -1;
    bool m_active = false;
};

}  // namespace orbo::testing
