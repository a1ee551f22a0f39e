/* Preloaded into a test's program (LD_PRELOAD): moves the clock that counts
 * connection idle time (CLOCK_BOOTTIME) ahead by the number of seconds
 * written in the file that BOOT_CLOCK_SHIFT_FILE names, read at every reading
 * of the clock. Every other clock is left alone, so the gRPC library's timers,
 * Python's and the kernel's see no jump: a test can make a connection look
 * idle for minutes without waiting for them. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static const char* shift_file;

__attribute__((constructor)) static void read_setting(void) { shift_file = getenv("BOOT_CLOCK_SHIFT_FILE"); }

static long shift_seconds(void) {
    if (shift_file == NULL) return 0;
    int fd = open(shift_file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[32];
    ssize_t length = read(fd, text, sizeof text - 1);
    close(fd);
    if (length <= 0) return 0;
    text[length] = '\0';
    return strtol(text, NULL, 10);
}

int clock_gettime(clockid_t clock, struct timespec* out) {
    static int (*real)(clockid_t, struct timespec*);
    if (real == NULL) real = (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
    const int result = real(clock, out);
    if (result == 0 && clock == CLOCK_BOOTTIME) out->tv_sec += shift_seconds();
    return result;
}
