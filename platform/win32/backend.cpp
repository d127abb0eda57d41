// The window layer's Win32 backend: start-up, the message loop and the message box.
#include "backend.h"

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

void run(TForm& form)
{
    platform::win32::FormWindow window(form);
    window.show();
    MSG msg{};
    while (GetMessageW(&msg, nullptr, 0, 0) > 0)
        window.dispatch(msg);
}

void show_message(const std::string& title, const std::string& text)
{
    // Owned by the window the user was working in, which takes no input until it is dismissed.
    HWND owner = GetActiveWindow();
    MessageBoxW(owner, platform::win32::widen(text).c_str(), platform::win32::widen(title).c_str(),
                MB_OK | (owner ? 0 : MB_TASKMODAL));
}

void fail_startup(const std::string& reason)
{
    MessageBoxW(nullptr, platform::win32::widen("Cannot start: " + reason).c_str(),
                platform::win32::widen(Application.Title()).c_str(), MB_OK | MB_ICONERROR | MB_TASKMODAL);
    ExitProcess(1);
}

}  // namespace platform::backend
