// Text between UTF-8 (what tools, files and SIP use), UTF-16 (what COM uses) and BSTRs, on both builds. Invalid
// sequences become U+FFFD, as the system's converters make them.
#pragma once

#include "platform/Platform.h"

#include <cstddef>
#include <string>

namespace Platform {

std::string Utf16ToUtf8(const std::u16string& text);
std::u16string Utf8ToUtf16(const std::string& text);

// A fresh BSTR of the UTF-8 bytes, decoded straight into it (no other copy is made, so this also serves for
// secrets), through the allocation seam; null when out of memory or the text is too long for a BSTR.
BSTR BstrFromUtf8(const char* text, size_t length);
inline BSTR BstrFromUtf8(const std::string& text)
{
    return BstrFromUtf8(text.data(), text.size());
}

// A BSTR's text (up to its length, NULs included) as UTF-8; empty for a null BSTR.
std::string Utf8FromBstr(BSTR text);

}  // namespace Platform
