#include "platform/AnsiText.h"

#include <cstring>

HRESULT CAnsiText::Reserve(size_t capacity)
{
    if (capacity <= m_nCapacity)
        return S_OK;
    char* p = static_cast<char*>(Platform::HeapAlloc(capacity));
    if (!p)
        return E_OUTOFMEMORY;
    if (m_p)
        std::memcpy(p, m_p, m_nLength + 1);
    else
        p[0] = '\0';
    char* old = m_p;
    size_t oldCapacity = m_nCapacity;
    m_p = p;
    m_nCapacity = capacity;
    if (old) {
        if (m_kind == kSecret)
            Platform::SecureZero(old, oldCapacity);
        Platform::HeapFree(old);
    }
    return S_OK;
}

void CAnsiText::Free()
{
    if (m_p) {
        if (m_kind == kSecret)
            Platform::SecureZero(m_p, m_nCapacity);
        Platform::HeapFree(m_p);
    }
    m_p = nullptr;
    m_nLength = 0;
    m_nCapacity = 0;
}

HRESULT CAnsiText::Assign(const char* bytes, size_t length)
{
    Free();
    return Append(bytes, length);
}

HRESULT CAnsiText::Append(const char* bytes, size_t length)
{
    HRESULT hr = Reserve(m_nLength + length + 1);
    if (FAILED(hr))
        return hr;
    if (length)
        std::memcpy(m_p + m_nLength, bytes, length);
    m_nLength += length;
    m_p[m_nLength] = '\0';
    return S_OK;
}

HRESULT CAnsiText::FromWide(UINT codePage, const OLECHAR* text, int length)
{
    Free();
    if (!text)
        return Assign("", 0);
    if (length < 0) {
        length = 0;
        while (text[length])
            ++length;
    }
    if (length == 0)
        return Assign("", 0);
    // A character the code page lacks becomes '?', never a look-alike: a best-fit mapping could turn a full-width
    // '<' or ';' into the real one and change the shape of the SIP text it goes into.
    const char defaultChar[] = "?";
    DWORD flags = WC_NO_BEST_FIT_CHARS;
    const char* fallback = defaultChar;
    // UTF-8 (the Linux stand-in, or a Windows system set to it) takes neither: every character has a form there.
    if (codePage == CP_UTF8) {
        flags = 0;
        fallback = nullptr;
    }
    int needed = ::WideCharToMultiByte(codePage, flags, text, length, nullptr, 0, fallback, nullptr);
    if (needed <= 0 && ::GetLastError() == ERROR_INVALID_PARAMETER && fallback) {
        flags = 0;
        fallback = nullptr;
        needed = ::WideCharToMultiByte(codePage, flags, text, length, nullptr, 0, fallback, nullptr);
    }
    if (needed <= 0)
        return E_UNEXPECTED;
    HRESULT hr = Reserve(static_cast<size_t>(needed) + 1);
    if (FAILED(hr))
        return hr;
    int written = ::WideCharToMultiByte(codePage, flags, text, length, m_p, needed, fallback, nullptr);
    if (written != needed) {
        Free();
        return E_UNEXPECTED;
    }
    m_nLength = static_cast<size_t>(written);
    m_p[m_nLength] = '\0';
    return S_OK;
}
