/* What the probes share: starting a program, finding its window, watching its pixels and its memory. */
#pragma once

#include <X11/Xlib.h>
#include <sys/types.h>

double now_ms(void);

/* The display of DISPLAY, watching the root window for new windows; exits when there is none. */
Display* probe_open_display(void);

/* Starts argv[0] with argv; exits when it cannot be started. */
pid_t probe_spawn(char** argv);

/* The first top-level window mapped after probe_open_display: the client window inside a
   window manager's frame, found by its WM_CLASS. Exits after 10 s without one, or when pid ends. */
Window probe_wait_for_window(Display* display, pid_t pid, const char* name);

/* Polls the window's pixels until they hold text (dark on a light ground) and have not changed for 300 ms;
   returns when, in now_ms() time, they first showed that settled content, or -1 after 10 s. */
double probe_wait_for_content(Display* display, Window window, unsigned* width, unsigned* height);

/* The process that owns the window (_NET_WM_PID), else fallback. */
pid_t probe_window_pid(Display* display, Window window, pid_t fallback);

/* Returns once the process has spent no CPU time over two samples 50 ms apart (at most 3 s). */
void probe_wait_idle(pid_t pid);

long resident_kib(pid_t pid);

/* Ends the program and reaps it. */
void probe_end(pid_t pid);
