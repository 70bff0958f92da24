// The daemon's log: one line per event on standard error, which journald takes as it comes. Credentials never
// pass through here; callers log handles, names and codes only.
#pragma once

#include <cstdarg>
#include <functional>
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

// Hex of a handle as the host sees it.
std::string HandleText(unsigned handle);
// The system's text for an errno ("Network is unreachable"), safe on any thread.
std::string ErrnoText(int error);
// A text from the network as printable ASCII only, so a log line cannot be forged or broken by what it shows.
std::string Printable(const std::string& text, size_t limit = 64);

}  // namespace Agentd
