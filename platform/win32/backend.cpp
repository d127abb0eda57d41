// The window layer's Win32 backend: start-up, the message loop and the message box.
#include "backend.h"
#include "startup.h"

#include <exception>
#include <vector>

#include <windows.h>

#include "form_window.h"
#include "wide.h"

namespace platform::backend {

void initialize()
{
    // Also declared in the manifest; this covers programs built without it, such as the tests.
    SetProcessDPIAware();
}

std::string executable_path()
{
    std::vector<wchar_t> path(MAX_PATH);
    for (;;) {
        DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0)
            return "pelorin";
        if (length < path.size())
            return platform::win32::narrow({path.data(), length});
        path.resize(path.size() * 2);
    }
}

namespace {

// Shows form and runs the message loop until the window goes.
void run_window(TForm& form)
{
    platform::win32::FormWindow window(form);
    window.show();
    MSG msg{};
    while (GetMessageW(&msg, nullptr, 0, 0) > 0)
        window.dispatch(msg);
}

}  // namespace

void run(TForm& form)
{
    try {
        run_window(form);
    } catch (const std::exception& error) {
        // A window that cannot be created (no desktop, say) is a start-up failure like any other.
        fail_startup(error.what());
    }
}

void show_message(const std::string& title, const std::string& text)
{
    // Owned by the window the user was working in, which takes no input until it is dismissed.
    HWND owner = GetActiveWindow();
    MessageBoxW(owner, platform::win32::widen(text).c_str(), platform::win32::widen(title).c_str(),
                MB_OK | (owner ? 0 : MB_TASKMODAL));
}

namespace {

// Writes text to a standard handle a starter may have given (a GUI program often has none).
void write_to(DWORD which, const std::string& text)
{
    HANDLE handle = GetStdHandle(which);
    DWORD written = 0;
    if (handle && handle != INVALID_HANDLE_VALUE)
        WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace

void fail_startup(const std::string& reason, int status)
{
    const std::string title = Application.Title();
    // Also on the standard error a starter may have given, for where no box can be shown.
    write_to(STD_ERROR_HANDLE, title + ": cannot start: " + reason + "\n");
    MessageBoxW(nullptr, platform::win32::widen("Cannot start: " + reason).c_str(),
                platform::win32::widen(title).c_str(), MB_OK | MB_ICONERROR | MB_TASKMODAL);
    ExitProcess(static_cast<UINT>(status));
}

void end_startup(const std::string& text, bool error, int status)
{
    write_to(error ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE, text);
    // Started from Explorer or a console, a GUI program's output goes nowhere: the box shows it,
    // laid out for the box's own face and width.
    MessageBoxW(nullptr, platform::win32::widen(laid_out_for_a_box(text)).c_str(),
                platform::win32::widen(Application.Title()).c_str(),
                MB_OK | (error ? MB_ICONERROR : MB_ICONINFORMATION) | MB_TASKMODAL);
    ExitProcess(static_cast<UINT>(status));
}

}  // namespace platform::backend
