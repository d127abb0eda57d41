/* bare-window.exe: Pelorin's window written plainly in Win32; its middle button replaces main.scm durably. */
#include <windows.h>

/* The window's labels and buttons at 96 dpi, as Pelorin.exe stores them. */
static const struct {
    int x, y, w, h;
    const wchar_t* text;
    BOOL button;
} controls[] = {
    {8, 8, 140, 13, L"Which Main.scm do you want", FALSE},
    {8, 24, 35, 13, L"to use?", FALSE},
    {24, 168, 126, 13, L"Switch, and you are set.", FALSE},
    {16, 48, 137, 33, L"org.main.scm", TRUE},
    {16, 88, 137, 33, L"vusk.main.scm", TRUE},
    {16, 128, 137, 33, L"qeb.main.scm", TRUE},
};
enum { middle_button = 4, first_id = 100 };

/* Temporary file, write, flush, one rename over the target, then a flush of the folder: the least a
   durable replace takes. Wine's MOVEFILE_WRITE_THROUGH flushes nothing, so the folder is flushed
   here as the switch flushes it. */
static void replace(void)
{
    static char data[1 << 20];
    DWORD size = 0, written = 0;
    HANDLE source = CreateFileW(L"Data\\vusk.main.scm", GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, NULL);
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
    case WM_COMMAND:
        if (LOWORD(wparam) == first_id + middle_button && HIWORD(wparam) == BN_CLICKED)
            replace();
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(window, message, wparam, lparam);
    }
}

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, PWSTR command_line, int show)
{
    (void)previous;
    (void)command_line;
    (void)show;
    SetProcessDPIAware();
    WNDCLASSW description = {0};
    description.lpfnWndProc = procedure;
    description.hInstance = instance;
    description.hCursor = LoadCursorW(NULL, IDC_ARROW);
    description.hbrBackground = (HBRUSH)(COLOR_BTNFACE + 1);
    description.lpszClassName = L"BareWindow";
    RegisterClassW(&description);
    HWND window = CreateWindowExW(0, L"BareWindow", L"Pelorin", WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, 192, 107, 179,
                                  210, NULL, NULL, instance, NULL);
    HFONT font = CreateFontW(-11, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                             CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, L"MS Sans Serif");
    HWND focus = NULL;
    for (int i = 0; i < (int)(sizeof controls / sizeof controls[0]); ++i) {
        DWORD style = WS_CHILD | WS_VISIBLE | (controls[i].button ? WS_TABSTOP | BS_PUSHBUTTON : SS_LEFTNOWORDWRAP);
        HWND control = CreateWindowExW(0, controls[i].button ? L"BUTTON" : L"STATIC", controls[i].text, style,
                                       controls[i].x, controls[i].y, controls[i].w, controls[i].h, window,
                                       (HMENU)(UINT_PTR)(first_id + i), instance, NULL);
        SendMessageW(control, WM_SETFONT, (WPARAM)font, FALSE);
        if (i == middle_button)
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
