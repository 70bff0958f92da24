/*
 * Formats log lines for a sink or standard error, decides when a repeated line may be written, and
 * turns handles, errno values and foreign text into printable form. The limiter writes nothing
 * itself: Allow only answers and hands over the count held back.
 */
#include "agentd/Log.h"

#include <cstdio>
#include <cstring>

namespace Agentd {

void CLog::Line(const char* format, ...)
{
    // Longer messages are cut to 1023 characters. The sink below runs with the lock held, so it
    // must not call Line on the same log.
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

// Takes no lock, so calls on one limiter must not overlap.
bool CLineLimiter::Allow(const std::string& key, uint64_t nowMs, uint64_t& held)
{
    auto found = m_entries.find(key);
    if (found == m_entries.end() && m_entries.size() >= m_nMaxKeys) {
        // Keys quiet for an interval have nothing held back worth keeping, or nothing at all.
        for (auto it = m_entries.begin(); it != m_entries.end();)
            it = nowMs - it->second.lastMs >= m_nIntervalMs && it->second.held == 0 ? m_entries.erase(it) : ++it;
    }
    CEntry* entry = nullptr;
    if (found != m_entries.end())
        entry = &found->second;
    else if (m_entries.size() < m_nMaxKeys)
        entry = &m_entries[key];
    else
        entry = &m_overflow;
    // With an interval of 1000, calls at 0, 200, 900 and 1000 give true, false, false and true,
    // the last with held at 2.
    if (entry->written && nowMs - entry->lastMs < m_nIntervalMs) {
        ++entry->held;
        return false;
    }
    held = entry->held;
    entry->held = 0;
    entry->lastMs = nowMs;
    entry->written = true;
    return true;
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
