// Owns one BSTR.
#pragma once

#include "platform/Seams.h"

class CBstr {
public:
    CBstr() = default;
    explicit CBstr(BSTR s) : m_s(s) {}
    CBstr(const CBstr&) = delete;
    CBstr& operator=(const CBstr&) = delete;
    ~CBstr() { Free(); }

    void Free()
    {
        if (m_s)
            ::SysFreeString(m_s);
        m_s = nullptr;
    }
    void Attach(BSTR s)
    {
        Free();
        m_s = s;
    }
    BSTR Detach()
    {
        BSTR s = m_s;
        m_s = nullptr;
        return s;
    }
    // For out-parameters: frees any old string first.
    BSTR* Put()
    {
        Free();
        return &m_s;
    }
    BSTR Get() const { return m_s; }
    UINT Length() const { return m_s ? ::SysStringLen(m_s) : 0; }
    explicit operator bool() const { return m_s != nullptr; }

private:
    BSTR m_s = nullptr;
};
