/* Starting a program, finding its window, watching its pixels and its memory, for the probes. */
#define _GNU_SOURCE
#include "x_probe.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

double now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

/* A window can go away or be unmapped while it is polled; such errors only mean "not yet". */
static int ignore_error(Display* display, XErrorEvent* error)
{
    (void)display;
    (void)error;
    return 0;
}

Display* probe_open_display(void)
{
    Display* display = XOpenDisplay(NULL);
    if (!display) {
        (void)fprintf(stderr, "probe: cannot open the display\n");
        exit(2);
    }
    XSetErrorHandler(ignore_error);
    /* Selected before the start, so the map cannot be missed. */
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    XSync(display, False);
    return display;
}

pid_t probe_spawn(char** argv)
{
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], NULL, NULL, argv, environ) != 0) {
        perror(argv[0]);
        exit(2);
    }
    return pid;
}

static int has_class(Display* display, Window window)
{
    XClassHint hint = {NULL, NULL};
    if (!XGetClassHint(display, window, &hint))
        return 0;
    XFree(hint.res_name);
    XFree(hint.res_class);
    return 1;
}

/* The window itself or the first descendant that a client named, breadth first. */
static Window client_of(Display* display, Window top)
{
    Window queue[256];
    int head = 0, tail = 0;
    queue[tail++] = top;
    while (head < tail) {
        Window window = queue[head++];
        if (has_class(display, window))
            return window;
        Window root, parent, *children = NULL;
        unsigned count = 0;
        if (XQueryTree(display, window, &root, &parent, &children, &count)) {
            for (unsigned i = 0; i < count && tail < 256; ++i)
                queue[tail++] = children[i];
            XFree(children);
        }
    }
    return top;
}

Window probe_wait_for_window(Display* display, pid_t pid, const char* name)
{
    double deadline = now_ms() + 10000;
    for (;;) {
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == MapNotify && !event.xmap.override_redirect)
                return client_of(display, event.xmap.window);
        }
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            (void)fprintf(stderr, "probe: %s ended before it mapped a window\n", name);
            exit(1);
        }
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(ConnectionNumber(display), &readable);
        struct timeval limit = {0, 20000};
        select(ConnectionNumber(display) + 1, &readable, NULL, NULL, &limit);
        if (now_ms() > deadline) {
            (void)fprintf(stderr, "probe: %s mapped no window within 10 s\n", name);
            kill(pid, SIGKILL);
            exit(1);
        }
    }
}

/* A hash of the pixels, and whether they hold text: dark pixels on a light ground. A window not
   drawn yet reads as black, or as whatever was below it. */
static int look(XImage* image, uint64_t* hash)
{
    uint64_t h = 1469598103934665603u;
    int dark = 0, light = 0;
    for (int y = 0; y < image->height; ++y) {
        const unsigned char* row = (const unsigned char*)image->data + (size_t)y * (size_t)image->bytes_per_line;
        for (int x = 0; x < image->width; ++x) {
            unsigned long pixel = image->bits_per_pixel == 32 ? ((const uint32_t*)row)[x] : XGetPixel(image, x, y);
            unsigned r = pixel >> 16 & 0xff, g = pixel >> 8 & 0xff, b = pixel & 0xff;
            h = (h ^ (pixel & 0xffffff)) * 1099511628211u;
            dark += r < 0x60 && g < 0x60 && b < 0x60;
            light += r > 0xc0 && g > 0xc0 && b > 0xc0;
        }
    }
    *hash = h;
    /* Text is a small part of the window; the ground is most of it. */
    return dark > 0 && light > image->width * image->height / 2;
}

double probe_wait_for_content(Display* display, Window window, unsigned* width, unsigned* height)
{
    double deadline = now_ms() + 10000, changed = -1;
    uint64_t last = 0;
    int text = 0;
    while (now_ms() < deadline) {
        XWindowAttributes attributes;
        XImage* image = NULL;
        if (XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable)
            image = XGetImage(display, window, 0, 0, (unsigned)attributes.width, (unsigned)attributes.height, AllPlanes,
                              ZPixmap);
        double seen = now_ms();
        if (image) {
            uint64_t hash;
            text = look(image, &hash);
            XDestroyImage(image);
            if (changed < 0 || hash != last) {
                last = hash;
                changed = seen;
                *width = (unsigned)attributes.width;
                *height = (unsigned)attributes.height;
            }
        }
        if (text && changed >= 0 && seen - changed >= 300)
            return changed;
        usleep(200);
    }
    return -1;
}

pid_t probe_window_pid(Display* display, Window window, pid_t fallback)
{
    Atom pid_atom = XInternAtom(display, "_NET_WM_PID", True);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = NULL;
    pid_t owner = fallback;
    if (pid_atom != None &&
        XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                           &data) == Success &&
        data && count == 1 && format == 32)
        owner = (pid_t)((unsigned long*)data)[0];
    if (data)
        XFree(data);
    return owner;
}

/* User plus system time of the process, in clock ticks. */
static long cpu_ticks(pid_t pid)
{
    char path[64], line[1024];
    (void)snprintf(path, sizeof path, "/proc/%d/stat", (int)pid); /* fits: a pid has at most 10 digits */
    FILE* file = fopen(path, "r");
    if (!file)
        return -1;
    size_t length = fread(line, 1, sizeof line - 1, file);
    (void)fclose(file); /* read only: nothing to lose */
    line[length] = '\0';
    /* utime and stime are the 14th and 15th fields; the name, 2nd, ends at the last ')'. */
    char* at = strrchr(line, ')');
    for (int field = 2; at && field < 14; ++field)
        if ((at = strchr(at + 1, ' ')))
            ++at;
    if (!at)
        return -1;
    char *user_end, *system_end;
    unsigned long user = strtoul(at, &user_end, 10);
    unsigned long system = strtoul(user_end, &system_end, 10);
    if (user_end == at || *user_end != ' ' || system_end == user_end)
        return -1;
    return (long)(user + system);
}

void probe_wait_idle(pid_t pid)
{
    usleep(100000);
    long last = cpu_ticks(pid);
    for (int quiet = 0, tries = 0; quiet < 2 && tries < 60; ++tries) {
        usleep(50000);
        long ticks = cpu_ticks(pid);
        quiet = ticks == last ? quiet + 1 : 0;
        last = ticks;
    }
}

long resident_kib(pid_t pid)
{
    char path[64], line[256];
    (void)snprintf(path, sizeof path, "/proc/%d/status", (int)pid); /* fits: a pid has at most 10 digits */
    FILE* file = fopen(path, "r");
    long kib = -1;
    while (file && fgets(line, sizeof line, file))
        if (strncmp(line, "VmRSS:", 6) == 0) {
            char* end;
            kib = strtol(line + 6, &end, 10);
            if (end == line + 6)
                kib = -1;
            break;
        }
    if (file)
        (void)fclose(file); /* read only: nothing to lose */
    return kib;
}

void probe_end(pid_t pid)
{
    kill(pid, SIGTERM);
    int status;
    waitpid(pid, &status, 0);
}
