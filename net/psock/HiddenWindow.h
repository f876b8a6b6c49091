// The hidden windows of the socket component and its timer: a pop-up tool window of a class registered once,
// whose one slot of extra data points to the object that its window procedure serves.
#pragma once

#include "platform/win32/Windows.h"

namespace Psock {

// 0 when the class cannot be registered or the window made.
win32::HWND AllocateHiddenWindow(const char* ClassName, win32::WNDPROC WindowProc, void* Obj);

}  // namespace Psock
