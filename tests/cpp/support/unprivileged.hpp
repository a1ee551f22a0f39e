#pragma once
// Runs a piece of a test as an unprivileged user, for checks about files that
// cannot be read: root reads everything, so as root the piece runs in a child
// process that first drops to the "nobody" user (65534).

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <expected>
#include <functional>
#include <string>

namespace orbo::testing {

// The text that `body` returns, or why it could not run.
inline std::expected<std::string, std::string> run_unprivileged(const std::function<std::string()>& body) {
    if (::geteuid() != 0) return body();
    int fds[2];
    if (::pipe(fds) != 0) return std::unexpected(std::string("pipe failed"));
    const pid_t child = ::fork();
    if (child < 0) return std::unexpected(std::string("fork failed"));
    if (child == 0) {
        ::close(fds[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        const std::string out = body();
        std::size_t done = 0;
        while (done < out.size()) {
            const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
            if (n <= 0) ::_exit(4);
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::unexpected("the unprivileged child failed with status " + std::to_string(status));
    }
    return out;
}

}  // namespace orbo::testing
