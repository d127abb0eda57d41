// Preloaded into the program under test: every fsync and fdatasync takes SLOW_SYNC_SECONDS
// (default 2) before it runs, as on a busy disk, so that a switch lasts long enough to watch the
// window during it. Under Wine it slows Wine's own flushes, which are these calls.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>

static void wait_a_while(void)
{
    const char* seconds = getenv("SLOW_SYNC_SECONDS");
    double wait = seconds ? atof(seconds) : 2.0;
    struct timespec span = {(time_t)wait, (long)((wait - (double)(time_t)wait) * 1e9)};
    while (nanosleep(&span, &span) != 0)
        ;
}

int fsync(int fd)
{
    static int (*real)(int);
    if (!real)
        real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    wait_a_while();
    return real(fd);
}

int fdatasync(int fd)
{
    static int (*real)(int);
    if (!real)
        real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    wait_a_while();
    return real(fd);
}
