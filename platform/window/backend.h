// What each backend (fltk/, win32/) provides to the shared part of the window layer.
#pragma once

#include <functional>
#include <string>

#include "ui.h"

namespace platform::backend {

// Starts the toolkit; called once, before any window exists.
void initialize();
// The path of the running executable.
// Shows form and dispatches events until the user closes it.
void run(TForm& form);
void show_message(const std::string& title, const std::string& text);
// Runs work on another thread while dispatching events, with the busy cursor, until it is done;
// rethrows what it threw. A window closed meanwhile closes at once; the work goes on to its end.
void run_aside(const std::function<void()>& work);
// Tells the user that the program cannot start, and ends it with status.
[[noreturn]] void fail_startup(const std::string& reason, int status = 1);
// Says text, before any window, where the user who started the program sees it: on the standard
// output (error: the standard error), on Windows also in a message box; then ends with status.
[[noreturn]] void end_startup(const std::string& text, bool error, int status);

}  // namespace platform::backend
