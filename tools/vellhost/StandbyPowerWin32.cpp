// Windows tells top-level windows about sleep with WM_POWERBROADCAST: PBT_APMSUSPEND before it sleeps (the sleep
// goes on once the window procedure returns, or after the system's own limit of about 2 s on current versions),
// PBT_APMRESUMEAUTOMATIC on every wake and PBT_APMRESUMESUSPEND when a user is there too. The window is hidden and
// runs on a thread of its own, so that its suspend handler can wait for the hold's release while the standby thread
// registers. Message-only windows get no broadcasts, so it is an ordinary top-level window, never shown; its class
// name, VellhostStandby, lets a script or a test find it. WM_CLOSE (taskkill without /F) ends the host cleanly.
#include "tools/vellhost/StandbyPower.h"

#include <windows.h>

#include <deque>
#include <mutex>
#include <thread>

namespace {

const wchar_t kClassName[] = L"VellhostStandby";
// Our own "go away" for the window at the end, apart from WM_CLOSE, which asks the host to stop.
const UINT kQuit = WM_APP + 1;
// The suspend handler never waits longer than this, whatever the standby thread does.
const DWORD kHandlerCeilingMs = 10000;

class CWindowPowerSource : public CSystemPowerSource {
public:
    ~CWindowPowerSource() override
    {
        if (m_hWnd)
            ::PostMessageW(m_hWnd, kQuit, 0, 0);
        if (m_thread.joinable())
            m_thread.join();
        for (HANDLE h : {m_hQueued, m_hReleased, m_hReady}) {
            if (h)
                ::CloseHandle(h);
        }
    }

    bool Open(std::string& error)
    {
        m_hQueued = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
        m_hReleased = ::CreateEventW(nullptr, TRUE, TRUE, nullptr);
        m_hReady = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!m_hQueued || !m_hReleased || !m_hReady) {
            error = "CreateEvent failed, error " + std::to_string(::GetLastError());
            return false;
        }
        m_thread = std::thread([this] { WindowThread(); });
        ::WaitForSingleObject(m_hReady, INFINITE);
        if (!m_hWnd) {
            error = "cannot create the window for power events, error " + std::to_string(m_nWindowError);
            return false;
        }
        return true;
    }

    // Windows has no lock to take: the hold is the suspend handler not returning until Release.
    bool Hold(std::string&) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_bHeld = true;
        return true;
    }

    void Release() override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_bHeld = false;
        ::SetEvent(m_hReleased);
    }

    EPowerEvent Wait(unsigned ms, std::string&) override
    {
        for (;;) {
            {
                std::lock_guard<std::mutex> guard(m_lock);
                if (m_bStop)
                    return EPowerEvent::kStop;
                if (!m_events.empty()) {
                    EPowerEvent event = m_events.front();
                    m_events.pop_front();
                    return event;
                }
            }
            if (::WaitForSingleObject(m_hQueued, ms) != WAIT_OBJECT_0)
                return EPowerEvent::kNone;
        }
    }

    void Interrupt() override
    {
        // Called on the runtime's signal thread: the lock is never held long.
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_bStop = true;
        }
        ::SetEvent(m_hQueued);
    }

private:
    void Push(EPowerEvent event)
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_events.push_back(event);
        }
        ::SetEvent(m_hQueued);
    }

    // The suspend: queued for the standby thread, then held until it lets go (or the ceiling passes).
    void Suspend()
    {
        bool held = false;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_bAsleep = true;
            held = m_bHeld;
            if (held)
                ::ResetEvent(m_hReleased);
        }
        Push(EPowerEvent::kSuspend);
        if (held)
            ::WaitForSingleObject(m_hReleased, kHandlerCeilingMs);
    }

    // Both resume messages may come for one wake; the first one counts.
    void Resume()
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (!m_bAsleep)
                return;
            m_bAsleep = false;
        }
        Push(EPowerEvent::kResume);
    }

    static LRESULT CALLBACK WindowProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam)
    {
        auto* self = reinterpret_cast<CWindowPowerSource*>(::GetWindowLongPtrW(hWnd, GWLP_USERDATA));
        if (message == WM_NCCREATE) {
            self = static_cast<CWindowPowerSource*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
            ::SetWindowLongPtrW(hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        }
        if (self && message == WM_POWERBROADCAST) {
            if (wParam == PBT_APMSUSPEND)
                self->Suspend();
            else if (wParam == PBT_APMRESUMEAUTOMATIC || wParam == PBT_APMRESUMESUSPEND)
                self->Resume();
            return TRUE;
        }
        if (self && (message == WM_CLOSE || message == WM_ENDSESSION)) {
            self->Interrupt();
            return 0;
        }
        if (message == kQuit) {
            ::DestroyWindow(hWnd);
            return 0;
        }
        if (message == WM_DESTROY) {
            ::PostQuitMessage(0);
            return 0;
        }
        return ::DefWindowProcW(hWnd, message, wParam, lParam);
    }

    void WindowThread()
    {
        HINSTANCE instance = ::GetModuleHandleW(nullptr);
        WNDCLASSW windowClass = {};
        windowClass.lpfnWndProc = &CWindowPowerSource::WindowProc;
        windowClass.hInstance = instance;
        windowClass.lpszClassName = kClassName;
        if (!::RegisterClassW(&windowClass) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
            m_nWindowError = ::GetLastError();
            ::SetEvent(m_hReady);
            return;
        }
        HWND hWnd = ::CreateWindowExW(0, kClassName, L"vellhost standby", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                      nullptr, instance, this);
        if (!hWnd)
            m_nWindowError = ::GetLastError();
        m_hWnd = hWnd;
        ::SetEvent(m_hReady);
        if (!hWnd)
            return;
        MSG message;
        while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
            ::TranslateMessage(&message);
            ::DispatchMessageW(&message);
        }
    }

    HANDLE m_hQueued = nullptr;    // auto-reset: an event or the stop was queued
    HANDLE m_hReleased = nullptr;  // manual-reset: the hold was let go
    HANDLE m_hReady = nullptr;     // the window exists (or could not be made)
    HWND m_hWnd = nullptr;
    DWORD m_nWindowError = 0;
    std::thread m_thread;
    std::mutex m_lock;
    std::deque<EPowerEvent> m_events;
    bool m_bHeld = false;
    bool m_bAsleep = false;
    bool m_bStop = false;
};

}  // namespace

std::unique_ptr<CSystemPowerSource> CreateSystemPowerSource(std::string& error)
{
    std::unique_ptr<CWindowPowerSource> source(new CWindowPowerSource());
    if (!source->Open(error))
        return nullptr;
    return source;
}
