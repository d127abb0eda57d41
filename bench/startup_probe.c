/* startup-probe PROGRAM [ARG...]: prints the milliseconds from starting PROGRAM to the map of its
   first top-level window, its resident memory in KiB once it has gone idle, and the window's
   size; then ends it. Needs DISPLAY, and a display where nothing else maps windows. */
#define _GNU_SOURCE
#include <X11/Xlib.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static double now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

/* User plus system time of the process, in clock ticks. */
static long cpu_ticks(pid_t pid)
{
    char path[64], line[1024];
    snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
    FILE* file = fopen(path, "r");
    if (!file)
        return -1;
    size_t length = fread(line, 1, sizeof line - 1, file);
    fclose(file);
    line[length] = '\0';
    char* after_name = strrchr(line, ')');
    unsigned long user = 0, system = 0;
    if (!after_name || sscanf(after_name + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user, &system) != 2)
        return -1;
    return (long)(user + system);
}

static long resident_kib(pid_t pid)
{
    char path[64], line[256];
    snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
    FILE* file = fopen(path, "r");
    long kib = -1;
    while (file && fgets(line, sizeof line, file))
        if (sscanf(line, "VmRSS: %ld kB", &kib) == 1)
            break;
    if (file)
        fclose(file);
    return kib;
}

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: startup-probe PROGRAM [ARG...]\n");
        return 2;
    }
    Display* display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "startup-probe: cannot open the display\n");
        return 2;
    }
    /* Selected before the start, so the map cannot be missed. */
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    XSync(display, False);

    double start = now_ms();
    pid_t pid;
    if (posix_spawnp(&pid, argv[1], NULL, NULL, argv + 1, environ) != 0) {
        perror(argv[1]);
        return 2;
    }
    Window window = 0;
    while (!window) {
        while (!window && XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == MapNotify && !event.xmap.override_redirect)
                window = event.xmap.window;
        }
        if (window)
            break;
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(ConnectionNumber(display), &readable);
        struct timeval limit = {10, 0};
        if (select(ConnectionNumber(display) + 1, &readable, NULL, NULL, &limit) <= 0) {
            fprintf(stderr, "startup-probe: %s mapped no window within 10 s\n", argv[1]);
            kill(pid, SIGKILL);
            return 1;
        }
    }
    double mapped = now_ms() - start;
    Window root;
    int x, y;
    unsigned width = 0, height = 0, border, depth;
    XGetGeometry(display, window, &root, &x, &y, &width, &height, &border, &depth);

    /* Idle: no CPU time spent over two samples in a row, 50 ms apart. */
    usleep(100000);
    long last = cpu_ticks(pid);
    for (int quiet = 0, tries = 0; quiet < 2 && tries < 60; ++tries) {
        usleep(50000);
        long ticks = cpu_ticks(pid);
        quiet = ticks == last ? quiet + 1 : 0;
        last = ticks;
    }
    long kib = resident_kib(pid);
    kill(pid, SIGTERM);
    int status;
    waitpid(pid, &status, 0);
    printf("%.3f %ld %ux%u\n", mapped, kib, width, height);
    return 0;
}
