// Small conversions that tests use to build and compare COM text on both builds.
#pragma once

#include "platform/Bstr.h"
#include "platform/Utf.h"

#include <cstring>
#include <string>

// UTF-8 literal to a freshly allocated BSTR (owned by the CBstr), outside the allocation seam so that an armed
// failure never hits a test's own texts. Decoded straight into the BSTR: no other copy is left to free, which the
// secrets test needs of the passwords it makes this way.
inline BSTR MakeBstr(const char* utf8, size_t length)
{
    int n = length ? ::MultiByteToWideChar(CP_UTF8, 0, utf8, static_cast<int>(length), nullptr, 0) : 0;
    BSTR out = ::SysAllocStringLen(nullptr, static_cast<UINT>(n > 0 ? n : 0));
    if (out && n > 0)
        ::MultiByteToWideChar(CP_UTF8, 0, utf8, static_cast<int>(length), out, n);
    return out;
}
inline BSTR MakeBstr(const std::string& utf8)
{
    return MakeBstr(utf8.data(), utf8.size());
}
// A literal needs no std::string on the way.
inline BSTR MakeBstr(const char* utf8)
{
    return MakeBstr(utf8, std::strlen(utf8));
}

inline std::string FromWide(const OLECHAR* text)
{
    if (!text)
        return std::string();
    return Platform::Utf16ToUtf8(reinterpret_cast<const char16_t*>(text));
}

inline std::string FromBstr(BSTR text)
{
    return Platform::Utf8FromBstr(text);
}

std::string GuidText(const GUID& guid);
