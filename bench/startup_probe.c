/* startup-probe PROGRAM [ARG...]: ms to its window's map and to its settled text, idle KiB, window size. */
#define _GNU_SOURCE
#include "x_probe.h"

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv)
{
    if (argc < 2) {
        (void)fprintf(stderr, "usage: startup-probe PROGRAM [ARG...]\n");
        return 2;
    }
    Display* display = probe_open_display();
    double start = now_ms();
    pid_t pid = probe_spawn(argv + 1);
    Window window = probe_wait_for_window(display, pid, argv[1]);
    double mapped = now_ms() - start;
    unsigned width = 0, height = 0;
    /* The result is a point on the now_ms() clock, not a duration, so start is subtracted from it
       at the print; a negative value means the content never settled. */
    double settled = probe_wait_for_content(display, window, &width, &height);
    if (settled < 0) {
        (void)fprintf(stderr, "startup-probe: %s drew no text within 10 s\n", argv[1]);
        probe_end(pid);
        return 1;
    }
    /* The window can belong to a process other than the one spawned, as when PROGRAM is a wrapper
       script. Idleness and memory are therefore taken from the owner, while probe_end gets pid,
       the child that waitpid can reap. */
    pid_t owner = probe_window_pid(display, window, pid);
    probe_wait_idle(owner);
    /* Read before probe_end, while the process still has its memory. */
    long kib = resident_kib(owner);
    probe_end(pid);
    printf("%.3f %.3f %ld %ux%u\n", mapped, settled - start, kib, width, height);
    return 0;
}
