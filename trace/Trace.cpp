#include "trace/Trace.h"

#include "platform/TraceSession.h"

void TraceHResult(HRESULT hr, int line, const OLECHAR* sourceName)
{
    LPWSTR text = nullptr;
    DWORD length = Platform::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr,
                                            static_cast<DWORD>(hr), LANG_USER_DEFAULT,
                                            reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    // System texts end in a carriage return and a line feed, which have no place inside the line.
    if (text && length > 1)
        text[length - 2] = 0;
    TraceMessage(TRACE_LEVEL_ERROR, OLESTR("HRESULT: 0x%08x (%s) @ LINE %04i [%s]"), static_cast<int>(hr),
                 static_cast<const OLECHAR*>(text), line, sourceName);
    if (text)
        Platform::LocalFree(text);
}
