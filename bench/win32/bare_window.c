/* bare-window.exe: Pelorin's window written plainly in Win32; its first button in tab order replaces main.scm durably.
 */
#include <windows.h>

/* The window's labels and buttons at 96 dpi, as Pelorin.exe stores them. */
#include "form1_layout.h"
enum { first_id = 100, control_count = sizeof form1_controls / sizeof form1_controls[0] };

/* Temporary file, write, flush, one rename over the target, then a flush of the folder: the least a
   durable replace takes. Wine's MOVEFILE_WRITE_THROUGH flushes nothing, so the folder is flushed
   here as the switch flushes it. */
static void replace(const wchar_t* name)
{
    static char data[1 << 20];
    wchar_t path[MAX_PATH] = L"Data\\";
    DWORD size = 0, written = 0;
    lstrcatW(path, name);
    HANDLE source = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (source == INVALID_HANDLE_VALUE)
        return;
    BOOL read = ReadFile(source, data, sizeof data, &size, NULL);
    CloseHandle(source);
    HANDLE temporary =
        CreateFileW(L"Data\\main.scm.new", GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (!read || temporary == INVALID_HANDLE_VALUE)
        return;
    BOOL complete = WriteFile(temporary, data, size, &written, NULL) && written == size && FlushFileBuffers(temporary);
    CloseHandle(temporary);
    if (complete &&
        MoveFileExW(L"Data\\main.scm.new", L"Data\\main.scm", MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        HANDLE folder = CreateFileW(L"Data", FILE_ADD_FILE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    NULL, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
        if (folder != INVALID_HANDLE_VALUE) {
            FlushFileBuffers(folder);
            CloseHandle(folder);
        }
    }
}

static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    switch (message) {
    case WM_COMMAND: {
        /* The first button in tab order, which has the focus at start. */
        int i = (int)LOWORD(wparam) - first_id;
        if (i >= 0 && i < control_count && form1_controls[i].tab_order == 0 && HIWORD(wparam) == BN_CLICKED)
            replace(form1_controls[i].wide_text);
        return 0;
    }
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(window, message, wparam, lparam);
    }
}

/* The parameters keep the names of Windows' own declaration. */
/* NOLINTNEXTLINE(readability-non-const-parameter): Windows' own declaration takes a PWSTR */
int WINAPI wWinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, PWSTR lpCmdLine, int nShowCmd)
{
    (void)hPrevInstance;
    (void)lpCmdLine;
    (void)nShowCmd;
    SetProcessDPIAware();
    WNDCLASSW description = {0};
    description.lpfnWndProc = procedure;
    description.hInstance = hInstance;
    description.hCursor = LoadCursorW(NULL, IDC_ARROW);
    description.hbrBackground = (HBRUSH)(COLOR_BTNFACE + 1);
    description.lpszClassName = L"BareWindow";
    RegisterClassW(&description);
    HWND window = CreateWindowExW(0, L"BareWindow", FORM1_WIDE_CAPTION, WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN,
                                  FORM1_LEFT, FORM1_TOP, FORM1_WIDTH, FORM1_HEIGHT, NULL, NULL, hInstance, NULL);
    HFONT font =
        CreateFontW(-FORM1_FONT_PIXELS, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                    CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, FORM1_FONT_FACE);
    HWND focus = NULL;
    for (int i = 0; i < control_count; ++i) {
        BOOL button = form1_controls[i].tab_order >= 0;
        DWORD style = WS_CHILD | WS_VISIBLE | (button ? WS_TABSTOP | BS_PUSHBUTTON : SS_LEFTNOWORDWRAP);
        HWND control = CreateWindowExW(0, button ? L"BUTTON" : L"STATIC", form1_controls[i].wide_text, style,
                                       form1_controls[i].x, form1_controls[i].y, form1_controls[i].w,
                                       form1_controls[i].h, window, (HMENU)(UINT_PTR)(first_id + i), hInstance, NULL);
        SendMessageW(control, WM_SETFONT, (WPARAM)font, FALSE);
        if (form1_controls[i].tab_order == 0)
            focus = control;
    }
    ShowWindow(window, SW_SHOWNORMAL);
    UpdateWindow(window);
    SetFocus(focus);
    MSG message;
    while (GetMessageW(&message, NULL, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    DeleteObject(font);
    return 0;
}
