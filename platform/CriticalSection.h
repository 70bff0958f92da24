// Owns one critical section whose creation can fail, and a scope guard that tolerates a section never created.
#pragma once

#include "platform/Seams.h"

class CCriticalSection {
public:
    CCriticalSection() = default;
    CCriticalSection(const CCriticalSection&) = delete;
    CCriticalSection& operator=(const CCriticalSection&) = delete;
    ~CCriticalSection() { Delete(); }

    // E_OUTOFMEMORY when the system cannot supply the lock.
    HRESULT Init()
    {
        if (m_bCreated)
            return S_OK;
        if (!Platform::InitializeCriticalSection(&m_section))
            return E_OUTOFMEMORY;
        m_bCreated = true;
        return S_OK;
    }
    void Delete()
    {
        if (m_bCreated)
            ::DeleteCriticalSection(&m_section);
        m_bCreated = false;
    }
    bool Created() const { return m_bCreated; }
    void Lock()
    {
        if (m_bCreated)
            ::EnterCriticalSection(&m_section);
    }
    void Unlock()
    {
        if (m_bCreated)
            ::LeaveCriticalSection(&m_section);
    }

private:
    CRITICAL_SECTION m_section;
    bool m_bCreated = false;
};

class CLockGuard {
public:
    explicit CLockGuard(CCriticalSection& section) : m_section(section) { m_section.Lock(); }
    ~CLockGuard() { m_section.Unlock(); }
    CLockGuard(const CLockGuard&) = delete;
    CLockGuard& operator=(const CLockGuard&) = delete;

private:
    CCriticalSection& m_section;
};
