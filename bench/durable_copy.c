/* durable-copy SOURCE TARGET: temporary file, copy_file_range, fsync, rename, fsync of the folder.
   Prints the microseconds the sequence took. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <libgen.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static double now_us(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

static int fail(const char* what)
{
    perror(what);
    return 1;
}

int main(int argc, char** argv)
{
    if (argc != 3) {
        (void)fprintf(stderr, "usage: durable-copy SOURCE TARGET\n");
        return 2;
    }
    char temp[PATH_MAX], folder[PATH_MAX];
    /* A cut path would make the temporary file, or flush the folder, somewhere else. */
    if (snprintf(temp, sizeof temp, "%s.XXXXXX", argv[2]) >= (int)sizeof temp ||
        snprintf(folder, sizeof folder, "%s", argv[2]) >= (int)sizeof folder) {
        (void)fprintf(stderr, "durable-copy: %s: the path is too long\n", argv[2]);
        return 2;
    }
    double start = now_us();

    int from = open(argv[1], O_RDONLY);
    if (from < 0)
        return fail(argv[1]);
    int to = mkstemp(temp);
    if (to < 0)
        return fail(temp);
    ssize_t n;
    while ((n = copy_file_range(from, NULL, to, NULL, 1 << 30, 0)) > 0) {}
    if (n < 0)
        return fail("copy_file_range");
    if (fsync(to) != 0)
        return fail("fsync");
    close(to);
    close(from);
    if (rename(temp, argv[2]) != 0)
        return fail("rename");
    int dir = open(dirname(folder), O_RDONLY | O_DIRECTORY);
    if (dir < 0 || fsync(dir) != 0)
        return fail("fsync of the folder");
    close(dir);
    printf("%.1f\n", now_us() - start);
    return 0;
}
