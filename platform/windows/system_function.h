// A function of a system DLL, looked up by name when first needed.
#pragma once

#include <windows.h>

namespace platform::win32 {

// The function name in dll, or null where that DLL lacks it (an older Windows, or not Wine).
// Loading a DLL that is already mapped costs only its use count.
template <class Function>
Function* system_function(const wchar_t* dll, const char* name)
{
    HMODULE module = LoadLibraryW(dll);
    FARPROC found = module ? GetProcAddress(module, name) : nullptr;
    return reinterpret_cast<Function*>(reinterpret_cast<void (*)()>(found));
}

}  // namespace platform::win32
