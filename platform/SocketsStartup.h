// Owns one start-up of the sockets layer: cleaned up at scope end, only if the start-up worked.
#pragma once

#include "platform/Platform.h"

class CSocketsStartup {
public:
    explicit CSocketsStartup(WORD version = 0x0002)
    {
        WSADATA data;
        m_bStarted = WSAStartup(version, &data) == 0;
    }
    ~CSocketsStartup()
    {
        if (m_bStarted)
            WSACleanup();
    }
    CSocketsStartup(const CSocketsStartup&) = delete;
    CSocketsStartup& operator=(const CSocketsStartup&) = delete;

    bool Started() const { return m_bStarted; }

private:
    bool m_bStarted = false;
};
