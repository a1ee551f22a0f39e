/* Preloaded by bench/lossy_link.py: every TCP_USER_TIMEOUT a program sets
 * becomes LOSSY_USER_TIMEOUT_MS, so that one build can be measured with
 * other bounds on unacknowledged data. Other options pass unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>

int setsockopt(int fd, int level, int name, const void* value, socklen_t length) {
    static int (*real)(int, int, int, const void*, socklen_t);
    if (real == NULL) real = (int (*)(int, int, int, const void*, socklen_t))dlsym(RTLD_NEXT, "setsockopt");
    const char* chosen = getenv("LOSSY_USER_TIMEOUT_MS");
    if (level == IPPROTO_TCP && name == TCP_USER_TIMEOUT && chosen != NULL) {
        const int milliseconds = atoi(chosen);
        return real(fd, level, name, &milliseconds, sizeof milliseconds);
    }
    return real(fd, level, name, value, length);
}
