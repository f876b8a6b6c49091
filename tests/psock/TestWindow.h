// A hidden window of the platform's own for the sockets layer's tests: every message from WM_USER on goes
// to OnMessage, so a test can record notifications or act on them.
#pragma once

#include <functional>

#include "platform/win32/Windows.h"

namespace testutil {

class TestWindow {
  public:
    explicit TestWindow(const char* className) {
        win32::WNDCLASS wc;
        wc.lpfnWndProc = &TestWindow::Proc;
        wc.cbWndExtra = sizeof(win32::LONG_PTR);
        wc.hInstance = win32::GetModuleInstance();
        wc.lpszClassName = className;
        win32::WNDCLASS existing;
        if (!win32::GetClassInfo(wc.hInstance, className, &existing)) win32::RegisterClass(wc);
        window_ = win32::CreateWindowEx(0, className, "", 0, 0, 0, 0, 0, 0, 0, wc.hInstance, nullptr);
        win32::SetWindowLongPtr(window_, 0, reinterpret_cast<win32::LONG_PTR>(this));
    }
    ~TestWindow() { win32::DestroyWindow(window_); }
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;

    win32::HWND Window() const { return window_; }
    std::function<void(const win32::TMessage&)> OnMessage;

  private:
    static win32::LRESULT Proc(win32::HWND window, win32::UINT msg, win32::WPARAM wParam, win32::LPARAM lParam) {
        auto* self = reinterpret_cast<TestWindow*>(win32::GetWindowLongPtr(window, 0));
        if (!self || msg < win32::WM_USER) return win32::DefWindowProc(window, msg, wParam, lParam);
        if (self->OnMessage) self->OnMessage({msg, wParam, lParam, 0});
        return 0;
    }

    win32::HWND window_ = 0;
};

}  // namespace testutil
