#pragma once
// A pseudo-terminal pair, the terminal of the tests: the code under test
// works on the slave side, a test types and reads on the master side as a
// user's terminal would.

#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orbo::testing {

class Pty {
public:
    Pty() {
        if (::openpty(&m_master, &m_slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
        winsize window{24, 80, 0, 0};
        ::ioctl(m_slave, TIOCSWINSZ, &window);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
    ~Pty() {
        ::close(m_master);
        ::close(m_slave);
    }

    [[nodiscard]] int slave() const { return m_slave; }
    void type(std::string_view keys) const {
        ASSERT_EQ(::write(m_master, keys.data(), keys.size()), ssize_t(keys.size()));
    }

    // Reads what the code drew until `needle` shows up (or five seconds pass).
    bool wait_for(std::string_view needle) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (m_seen.find(needle) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            pollfd wanted{m_master, POLLIN, 0};
            if (::poll(&wanted, 1, 50) <= 0) continue;
            char buffer[512];
            const ssize_t n = ::read(m_master, buffer, sizeof buffer);
            if (n > 0) m_seen.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }
    [[nodiscard]] const std::string& seen() const { return m_seen; }

    [[nodiscard]] termios mode() const {
        termios mode{};
        ::tcgetattr(m_slave, &mode);
        return mode;
    }

private:
    int m_master = -1;
    int m_slave = -1;
    std::string m_seen;
};

}  // namespace orbo::testing
