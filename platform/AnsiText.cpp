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
    const char defaultChar[] = "?";
    // The UTF-8 stand-in on Linux has no default character; the conversion itself writes '?' there.
    const char* fallback = codePage == CP_UTF8 ? nullptr : defaultChar;
    int needed = ::WideCharToMultiByte(codePage, 0, text, length, nullptr, 0, fallback, nullptr);
    if (needed <= 0)
        return E_UNEXPECTED;
    HRESULT hr = Reserve(static_cast<size_t>(needed) + 1);
    if (FAILED(hr))
        return hr;
    int written = ::WideCharToMultiByte(codePage, 0, text, length, m_p, needed, fallback, nullptr);
    if (written != needed) {
        Free();
        return E_UNEXPECTED;
    }
    m_nLength = static_cast<size_t>(written);
    m_p[m_nLength] = '\0';
    return S_OK;
}
