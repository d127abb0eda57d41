// What startup.cpp calls once it acts on a command line, which startup_fuzz never asks of it: it
// only reads command lines. Any call ends the run, and so shows as a crash.
#include <cstdlib>

#include "backend.h"

namespace platform {

std::string application_title(std::string_view) { std::abort(); }

namespace backend {

std::string executable_path() { std::abort(); }
void fail_startup(const std::string&, int) { std::abort(); }
void end_startup(const std::string&, bool, int) { std::abort(); }

}  // namespace backend

}  // namespace platform
