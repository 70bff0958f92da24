// Small conversions that tests use to build and compare COM text on both builds.
#pragma once

#include "platform/Bstr.h"
#include "platform/TraceSession.h"

#include <string>

// UTF-8 literal to a freshly allocated BSTR (owned by the CBstr).
inline BSTR MakeBstr(const std::string& utf8)
{
    std::u16string wide = Platform::Utf8ToUtf16(utf8);
    return ::SysAllocStringLen(reinterpret_cast<const OLECHAR*>(wide.c_str()), static_cast<UINT>(wide.size()));
}

inline std::string FromWide(const OLECHAR* text)
{
    if (!text)
        return std::string();
    return Platform::Utf16ToUtf8(reinterpret_cast<const char16_t*>(text));
}

inline std::string FromBstr(BSTR text)
{
    if (!text)
        return std::string();
    return Platform::Utf16ToUtf8(std::u16string(reinterpret_cast<const char16_t*>(text), ::SysStringLen(text)));
}

std::string GuidText(const GUID& guid);
