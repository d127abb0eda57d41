// The window layer's Win32 backend: start-up, the message loop and the message box.
#include "backend.h"
#include "startup.h"

#include <exception>
#include <optional>
#include <vector>

#include <windows.h>

#include "form_window.h"
#include "windows/wide.h"

namespace platform::backend {

void initialize()
{
    // Also declared in the manifest; this covers programs built without it, such as the tests.
    SetProcessDPIAware();
}

namespace {

platform::win32::FormWindow* shown_window = nullptr;  // the one whose messages the loop dispatches

// Shows form and runs the message loop until the window goes.
void run_window(TForm& form)
{
    platform::win32::FormWindow window(form);
    shown_window = &window;
    window.show();
    MSG msg{};
    while (GetMessageW(&msg, nullptr, 0, 0) > 0)
        window.dispatch(msg);
    shown_window = nullptr;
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

namespace {

// The one thread that runs work aside, made at the first press and kept: a thread's start costs
// Wine a round through every loaded library, milliseconds a press would wait. It is woken through
// a condition variable, which Wine keeps in the process (a futex), not through its server.
class AsideThread {
public:
    // Hands work to the thread; the done event is set once it has run. False where no thread
    // could be made.
    bool hand(const std::function<void()>& work)
    {
        if (!m_thread && !start())
            return false;
        AcquireSRWLockExclusive(&m_lock);
        m_work = &work;
        m_failure = nullptr;
        m_handed = true;
        ReleaseSRWLockExclusive(&m_lock);
        WakeConditionVariable(&m_wake);
        return true;
    }
    HANDLE done() const { return m_done; }
    std::exception_ptr failure() const { return m_failure; }

private:
    bool start()
    {
        m_done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (m_done)
            m_thread = CreateThread(nullptr, 0, &AsideThread::main, this, 0, nullptr);
        return m_thread != nullptr;
    }
    static DWORD WINAPI main(void* self_pointer)
    {
        auto* self = static_cast<AsideThread*>(self_pointer);
        for (;;) {
            AcquireSRWLockExclusive(&self->m_lock);
            while (!self->m_handed)
                SleepConditionVariableSRW(&self->m_wake, &self->m_lock, INFINITE, 0);
            self->m_handed = false;
            const std::function<void()>* work = self->m_work;
            ReleaseSRWLockExclusive(&self->m_lock);
            try {
                (*work)();
            } catch (...) {
                self->m_failure = std::current_exception();
            }
            SetEvent(self->m_done);
        }
    }

    HANDLE m_thread = nullptr, m_done = nullptr;
    SRWLOCK m_lock = SRWLOCK_INIT;
    CONDITION_VARIABLE m_wake = CONDITION_VARIABLE_INIT;
    bool m_handed = false;
    const std::function<void()>* m_work = nullptr;
    std::exception_ptr m_failure;
};

}  // namespace

void run_aside(const std::function<void()>& work)
{
    static AsideThread aside;
    if (!aside.hand(work)) {
        work();  // without a thread of its own, the window waits with it
        return;
    }
    HANDLE done = aside.done();
    // The busy cursor only for work that lasts: most switches end before it would be seen.
    constexpr DWORD busy_after_ms = 100;
    const ULONGLONG busy_at = GetTickCount64() + busy_after_ms;
    bool busy = false;
    HCURSOR before = nullptr;
    std::optional<WPARAM> quit;  // the end of the loop, asked for meanwhile, kept for the loop
    for (;;) {
        const ULONGLONG now = GetTickCount64();
        const DWORD woke = MsgWaitForMultipleObjects(
            1, &done, FALSE, busy ? INFINITE : static_cast<DWORD>(busy_at > now ? busy_at - now : 0), QS_ALLINPUT);
        if (woke == WAIT_OBJECT_0)
            break;
        if (woke == WAIT_TIMEOUT) {
            busy = true;
            if (shown_window)
                shown_window->set_busy(true);
            before = SetCursor(LoadCursorW(nullptr, IDC_WAIT));
            continue;
        }
        if (woke != WAIT_OBJECT_0 + 1) {  // the wait itself failed: the work is waited for alone
            WaitForSingleObject(done, INFINITE);
            break;
        }
        MSG msg{};
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                quit = msg.wParam;
            } else if (shown_window) {
                shown_window->dispatch(msg);
            } else {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
        }
    }
    if (busy) {
        if (shown_window)
            shown_window->set_busy(false);
        SetCursor(before);
    }
    if (quit)
        PostQuitMessage(static_cast<int>(*quit));
    if (std::exception_ptr failure = aside.failure())
        std::rethrow_exception(failure);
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
