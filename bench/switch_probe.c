/* switch-probe TARGET SOURCE PRESSES PROGRAM [ARG...]: ms from each press of Space to TARGET holding SOURCE. */
#define _GNU_SOURCE
#include "x_probe.h"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* The whole file, or NULL; *size gets its length. */
static char* contents(const char* path, size_t* size)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return NULL;
    /* The buffer starts at 64 KiB and doubles as soon as it is full, so read is never asked for
       zero bytes, whose result of 0 would pass for the end of the file. A 100000-byte file fills
       65536 bytes, grows the buffer to 131072 and then fits. */
    size_t capacity = 1 << 16, length = 0;
    char* data = malloc(capacity);
    ssize_t got;
    while (data && (got = read(fd, data + length, capacity - length)) > 0) {
        length += (size_t)got;
        if (length == capacity)
            data = realloc(data, capacity *= 2);
    }
    close(fd);
    *size = length;
    return data;
}

/* A target that cannot be opened counts as not holding the bytes, so the polling loop in main
   simply tries again. */
static int holds(const char* path, const char* expected, size_t expected_size)
{
    size_t size = 0;
    char* data = contents(path, &size);
    int same = data && size == expected_size && memcmp(data, expected, size) == 0;
    free(data);
    return same;
}

/* Without this, the second press would find the bytes left by the first and be timed at almost
   nothing. It works only if SOURCE is not itself these six bytes. */
static void make_stale(const char* path)
{
    int fd = open(path, O_WRONLY | O_TRUNC | O_CREAT, 0644);
    if (fd < 0 || write(fd, "stale\n", 6) != 6) {
        perror(path);
        exit(2);
    }
    close(fd);
}

int main(int argc, char** argv)
{
    char* presses_end = NULL;
    /* With too few arguments presses_end stays NULL, so the argc test below must come before it is
       dereferenced. "12x" is refused because the parse stops at the x, and an empty string because
       it gives 0. */
    long presses = argc < 5 ? 0 : strtol(argv[3], &presses_end, 10);
    if (argc < 5 || *presses_end || presses < 1 || presses > 1000000) {
        (void)fprintf(stderr, "usage: switch-probe TARGET SOURCE PRESSES PROGRAM [ARG...]\n");
        return 2;
    }
    const char *target = argv[1], *source = argv[2];
    size_t expected_size = 0;
    /* Read once before the program starts, so each comparison is against the same bytes. */
    char* expected = contents(source, &expected_size);
    if (!expected) {
        perror(source);
        return 2;
    }
    int event_base, error_base, major, minor;
    Display* display = probe_open_display();
    if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
        (void)fprintf(stderr, "switch-probe: the display has no XTEST\n");
        return 2;
    }
    pid_t pid = probe_spawn(argv + 4);
    Window window = probe_wait_for_window(display, pid, argv[4]);
    unsigned width, height;
    if (probe_wait_for_content(display, window, &width, &height) < 0) {
        (void)fprintf(stderr, "switch-probe: %s drew no text within 10 s\n", argv[4]);
        probe_end(pid);
        return 1;
    }
    probe_wait_idle(probe_window_pid(display, window, pid));
    /* With or without a window manager, the keys go to this window. */
    XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime);
    /* XSync waits until the server has handled the focus change; the pause then gives the program
       time to receive its focus event before the first key. */
    XSync(display, False);
    usleep(100000);

    KeyCode space = XKeysymToKeycode(display, XK_space);
    for (long press = 0; press < presses; ++press) {
        make_stale(target);
        /* The pause lies before start, so neither it nor the stale write counts in the time. */
        usleep(50000);
        double start = now_ms();
        /* Xlib may hold both events in its buffer until XFlush. The release goes out at once,
           without waiting for the press to take effect. */
        XTestFakeKeyEvent(display, space, True, CurrentTime);
        XTestFakeKeyEvent(display, space, False, CurrentTime);
        XFlush(display);
        /* Each pass rereads the whole target, so a printed time can exceed the true one by about
           one read and one sleep. */
        while (!holds(target, expected, expected_size)) {
            if (now_ms() - start > 5000) {
                (void)fprintf(stderr, "switch-probe: %s did not hold %s's bytes within 5 s of the key press\n", target,
                              source);
                probe_end(pid);
                return 1;
            }
            usleep(50);
        }
        printf("%.3f\n", now_ms() - start);
    }
    probe_end(pid);
    free(expected);
    return 0;
}
