/*
 * Sends debug text to stderr on request and turns a fixed table of codes into system message text.
 * FormatMessageW finds the text by exact code, then either copies it into the caller's buffer or
 * hands out a malloc block, which LocalFree in Kernel.cpp can release. A result of zero means
 * failure, with the reason left in the thread's last error.
 */
#include "platform/Platform.h"
#include "platform/TraceSession.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct CSystemText {
    uint32_t code;
    const char16_t* text;
};

// The texts this system reports; each ends in CR LF, as system message texts do.
const CSystemText kSystemTexts[] = {
    {0x00000000, u"The operation completed successfully.\r\n"},
    {0x80004001, u"Not implemented\r\n"},
    {0x80004002, u"No such interface supported\r\n"},
    {0x80004003, u"Invalid pointer\r\n"},
    {0x80004004, u"Operation aborted\r\n"},
    {0x80004005, u"Unspecified error\r\n"},
    {0x8000FFFF, u"Catastrophic failure\r\n"},
    {0x80070005, u"Access is denied.\r\n"},
    {0x80070006, u"The handle is invalid.\r\n"},
    {0x8007000E, u"Not enough memory resources are available to complete this operation.\r\n"},
    {0x80070057, u"The parameter is incorrect.\r\n"},
    {0x80040110, u"Class does not support aggregation (or class object is remote)\r\n"},
    {0x80040111, u"ClassFactory cannot supply requested class\r\n"},
};

}  // namespace

extern "C" {

void OutputDebugStringW(const WCHAR* text)
{
    // Only the variable's presence counts, so even an empty value turns the output on.
    if (text && std::getenv("VELL_DEBUG_OUTPUT"))
        std::fprintf(stderr, "%s", Platform::Utf16ToUtf8(text).c_str());
}

DWORD FormatMessageW(DWORD flags, const void*, DWORD messageId, DWORD, WCHAR* buffer, DWORD size, void*)
{
    const char16_t* found = nullptr;
    for (const CSystemText& t : kSystemTexts)
        if (t.code == messageId)
            found = t.text;
    if (!found || !(flags & FORMAT_MESSAGE_FROM_SYSTEM) || !buffer) {
        SetLastError(317);  // the message id was not found
        return 0;
    }
    size_t length = std::char_traits<char16_t>::length(found);
    // In this mode the buffer argument is really the address of a pointer that receives the new
    // block, and the size argument is not looked at.
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        WCHAR* block = static_cast<WCHAR*>(std::malloc((length + 1) * sizeof(WCHAR)));
        if (!block) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        std::memcpy(block, found, (length + 1) * sizeof(WCHAR));
        *reinterpret_cast<WCHAR**>(buffer) = block;
        // The count leaves out the NUL, although the NUL is copied.
        return static_cast<DWORD>(length);
    }
    // Equality is already too small because the NUL needs a place: "Not implemented" with CR LF is
    // 17 characters and takes a size of 18.
    if (size <= length) {
        SetLastError(122);  // the buffer is too small
        return 0;
    }
    std::memcpy(buffer, found, (length + 1) * sizeof(WCHAR));
    return static_cast<DWORD>(length);
}

}  // extern "C"
