/*
 * Makes a hidden pop-up tool window of the named class, registering the class on first use, and
 * stores Obj in the window's one extra slot for the window procedure to find.
 */
#include "net/psock/HiddenWindow.h"

namespace Psock {

using namespace win32;

HWND AllocateHiddenWindow(const char* ClassName, WNDPROC WindowProc, void* Obj) {
    WNDCLASS windowClass;
    windowClass.lpfnWndProc = WindowProc;
    windowClass.cbWndExtra = sizeof(LONG_PTR);
    windowClass.hInstance = GetModuleInstance();
    windowClass.lpszClassName = ClassName;
    WNDCLASS existing;
    // A class already registered in this module is reused rather than registered again.
    if (!GetClassInfo(windowClass.hInstance, ClassName, &existing) && !RegisterClass(windowClass)) return 0;
    HWND window = CreateWindowEx(WS_EX_TOOLWINDOW, ClassName, "", WS_POPUP, 0, 0, 0, 0, 0, 0,
                                 windowClass.hInstance, nullptr);
    if (window && Obj) SetWindowLongPtr(window, 0, reinterpret_cast<LONG_PTR>(Obj));
    return window;
}

}  // namespace Psock
