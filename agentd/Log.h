// The daemon's log: one line per event on standard error, which journald takes as it comes. Credentials never
// pass through here; callers log handles, names and codes only.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace Agentd {

class CLog {
public:
    CLog() = default;
    // Tests and benchmarks collect or silence lines.
    explicit CLog(std::function<void(const std::string&)> sink) : m_sink(std::move(sink)) {}
    void Line(const char* format, ...) __attribute__((format(printf, 2, 3)));

private:
    std::function<void(const std::string&)> m_sink;
    std::mutex m_lock;
};

// At most one line per key and interval, for what a stranger can repeat as fast as it likes: the lines held back
// are counted and the next line allowed says how many. Bounded in keys: past the bound, keys share one entry.
class CLineLimiter {
public:
    explicit CLineLimiter(unsigned intervalMs = 1000, size_t maxKeys = 4096)
        : m_nIntervalMs(intervalMs), m_nMaxKeys(maxKeys)
    {
    }
    // True when a line for key may be written at nowMs; held then receives the count held back since the last.
    bool Allow(const std::string& key, uint64_t nowMs, uint64_t& held);

private:
    struct CEntry {
        uint64_t lastMs = 0;
        uint64_t held = 0;
        bool written = false;
    };
    unsigned m_nIntervalMs;
    size_t m_nMaxKeys;
    std::map<std::string, CEntry> m_entries;
    CEntry m_overflow;
};

// Hex of a handle as the host sees it.
std::string HandleText(unsigned handle);
// The system's text for an errno ("Network is unreachable"), safe on any thread.
std::string ErrnoText(int error);
// A text from the network as printable ASCII only, so a log line cannot be forged or broken by what it shows.
std::string Printable(const std::string& text, size_t limit = 64);

}  // namespace Agentd
