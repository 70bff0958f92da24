#include "agentd/Log.h"

#include <cstdio>
#include <cstring>

namespace Agentd {

void CLog::Line(const char* format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_sink) {
        m_sink(text);
        return;
    }
    std::fprintf(stderr, "%s\n", text);
    std::fflush(stderr);
}

std::string HandleText(unsigned handle)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%x", handle);
    return text;
}

std::string ErrnoText(int error)
{
    char buffer[128];
    // The GNU strerror_r: the text may be a static one rather than the buffer.
    return ::strerror_r(error, buffer, sizeof(buffer));
}

std::string Printable(const std::string& text, size_t limit)
{
    std::string out;
    for (char c : text) {
        if (out.size() >= limit) {
            out += "...";
            break;
        }
        out += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return out;
}

}  // namespace Agentd
