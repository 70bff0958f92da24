// Plays Windows' power broadcasts to `vellhost standby` for the Wine tests: finds its hidden window by its class and
// sends it the message, waiting for the window procedure to return as the system does before it sleeps.
//
//   StandbyPowerPost suspend|resume|close
//
// Prints "handled after N ms" (for close: "posted") and exits 0; 1 when the window is not found within 60 s or
// the message was not handled within 60 s.
#include <windows.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: StandbyPowerPost suspend|resume|close\n");
        return 2;
    }
    HWND window = nullptr;
    for (int waited = 0; !(window = ::FindWindowW(L"VellhostStandby", nullptr)); waited += 50) {
        if (waited >= 60000) {
            std::fprintf(stderr, "no VellhostStandby window\n");
            return 1;
        }
        ::Sleep(50);
    }
    if (std::strcmp(argv[1], "close") == 0) {
        bool posted = ::PostMessageW(window, WM_CLOSE, 0, 0) != FALSE;
        std::printf(posted ? "posted\n" : "not posted\n");
        return posted ? 0 : 1;
    }
    WPARAM event = std::strcmp(argv[1], "suspend") == 0 ? PBT_APMSUSPEND : PBT_APMRESUMEAUTOMATIC;
    DWORD start = ::GetTickCount();
    DWORD_PTR result = 0;
    if (!::SendMessageTimeoutW(window, WM_POWERBROADCAST, event, 0, SMTO_NORMAL, 60000, &result)) {
        std::fprintf(stderr, "not handled, error %lu\n", ::GetLastError());
        return 1;
    }
    std::printf("handled after %lu ms\n", static_cast<unsigned long>(::GetTickCount() - start));
    return 0;
}
