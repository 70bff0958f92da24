// Owns one BSTR; CSecretBstr owns one that holds a secret and wipes it before it is freed.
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
    // The verb every owner shares for "give it back now".
    void Reset() { Free(); }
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

class CSecretBstr {
public:
    CSecretBstr() = default;
    explicit CSecretBstr(BSTR s) : m_s(s) {}
    CSecretBstr(const CSecretBstr&) = delete;
    CSecretBstr& operator=(const CSecretBstr&) = delete;
    ~CSecretBstr() { Free(); }

    void Free()
    {
        if (m_s) {
            Platform::SecureZero(m_s, ::SysStringByteLen(m_s));
            ::SysFreeString(m_s);
        }
        m_s = nullptr;
    }
    void Reset() { Free(); }
    void Attach(BSTR s)
    {
        Free();
        m_s = s;
    }
    BSTR Get() const { return m_s; }
    explicit operator bool() const { return m_s != nullptr; }

private:
    BSTR m_s = nullptr;
};
