/* Stand-in of the DUMA memory-checking library (libduma.so.0.0.0) on the
 * simulated board. The debug modes preload it through LD_PRELOAD into what
 * they start; loaded into a program, it appends
 *   libduma.so.0.0.0 preloaded: COMMAND LINE
 * (board root taken out) to the board's sim/commands.log and does nothing
 * else. The board's programs are host programs, so this is a host library
 * even in a cross build. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void remove_all(char* text, const char* what) {
    size_t n = strlen(what);
    char* at;
    if (n == 0) {
        return;
    }
    while ((at = strstr(text, what)) != NULL) {
        memmove(at, at + n, strlen(at + n) + 1);
    }
}

__attribute__((constructor)) static void duma_standin_loaded(void) {
    const char* given = getenv("BOOTMGR_SIM_ROOT");
    char root[PATH_MAX];
    char line[4096];
    char log[PATH_MAX + 32];
    ssize_t n;
    int fd;
    FILE* f;
    if (given == NULL || realpath(given, root) == NULL) {
        return;
    }
    fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    n = read(fd, line, sizeof line - 1);
    close(fd);
    if (n <= 0) {
        return;
    }
    for (ssize_t i = 0; i < n; i++) {
        if (line[i] == '\0') {
            line[i] = ' ';
        }
    }
    while (n > 0 && line[n - 1] == ' ') {
        n--;
    }
    line[n] = '\0';
    remove_all(line, root);
    /* The board's scripts name their interpreter by its host path (so that
     * they work wherever the board lies); on the board it is /bin/sh. */
    if (strncmp(line, "/bin/bash ", 10) == 0) {
        memmove(line + 5, line + 7, strlen(line + 7) + 1);
        memcpy(line, "/bin/sh", 7);
    }
    snprintf(log, sizeof log, "%s/sim/commands.log", root);
    f = fopen(log, "a");
    if (f == NULL) {
        return;
    }
    fprintf(f, "libduma.so.0.0.0 preloaded: %s\n", line);
    fclose(f);
}
