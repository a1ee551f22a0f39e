/* Preloaded into a test's program (LD_PRELOAD): every send() waits the
 * number of milliseconds that LATE_SEND_MS gives before it sends, as a
 * thread does that the system runs late on a busy machine. sendmsg() and
 * write() are left alone. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>

ssize_t send(int fd, const void* buffer, size_t length, int flags) {
    static ssize_t (*real_send)(int, const void*, size_t, int);
    if (real_send == NULL) real_send = (ssize_t (*)(int, const void*, size_t, int))dlsym(RTLD_NEXT, "send");
    const char* late = getenv("LATE_SEND_MS");
    long milliseconds = late != NULL ? strtol(late, NULL, 10) : 0;
    if (milliseconds > 0) {
        struct timespec pause = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
        nanosleep(&pause, NULL);
    }
    return real_send(fd, buffer, length, flags);
}
