/*
 * Converts text between UTF-8, UTF-16 and BSTRs with the system's converters. A first call
 * measures the result, then exactly that much is allocated and a second call fills it;
 * Utf8FromBstr gets there through Utf16ToUtf8.
 */
#include "platform/Utf.h"

#include "platform/Seams.h"

#include <climits>

namespace Platform {

std::string Utf16ToUtf8(const std::u16string& text)
{
    // The converter takes its length as an int, so longer text returns empty, just as empty text
    // does.
    if (text.empty() || text.size() > INT_MAX)
        return std::string();
    // Passing the length keeps a terminator out of the count and lets NULs inside the text
    // through; U+00E9 alone gives n = 2.
    int n = ::WideCharToMultiByte(CP_UTF8, 0, reinterpret_cast<const WCHAR*>(text.data()),
                                  static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, reinterpret_cast<const WCHAR*>(text.data()), static_cast<int>(text.size()),
                              &out[0], n, nullptr, nullptr);
    return out;
}

std::u16string Utf8ToUtf16(const std::string& text)
{
    if (text.empty() || text.size() > INT_MAX)
        return std::u16string();
    int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::u16string out(n > 0 ? static_cast<size_t>(n) : 0, u'\0');
    if (n > 0)
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                              reinterpret_cast<WCHAR*>(&out[0]), n);
    return out;
}

BSTR BstrFromUtf8(const char* text, size_t length)
{
    if (length > INT_MAX)
        return nullptr;
    // The converter fails on a length of 0, so empty text skips it and yields an empty BSTR, not
    // null.
    int n = length ? ::MultiByteToWideChar(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0) : 0;
    if (n < 0)
        return nullptr;
    BSTR out = SysAllocStringLen(nullptr, static_cast<UINT>(n));
    if (!out)
        return nullptr;
    if (n > 0)
        ::MultiByteToWideChar(CP_UTF8, 0, text, static_cast<int>(length), out, n);
    out[n] = 0;
    return out;
}

std::string Utf8FromBstr(BSTR text)
{
    if (!text)
        return std::string();
    return Utf16ToUtf8(std::u16string(reinterpret_cast<const char16_t*>(text), ::SysStringLen(text)));
}

}  // namespace Platform
