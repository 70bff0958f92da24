// The component's message log: every subsystem reports through these two calls at five levels.
#pragma once

#include "platform/Platform.h"

#include <atomic>

inline constexpr GUID GUID_TraceControl = {0x2CFF82F4, 0xE7AC, 0x4D38, {0x94, 0xEC, 0xE5, 0x08, 0x92, 0x9D, 0x9C, 0x5B}};
inline constexpr GUID GUID_TraceEventClass = {
    0xAF6D12EB, 0xF09A, 0x497D, {0xBA, 0x5A, 0xD1, 0xFE, 0x54, 0x9C, 0x7D, 0x8E}};

// What TraceMessage does with a message that passes the gate: obtains the provider and writes the event. The same
// results as TraceMessage.
HRESULT WriteTraceMessage(LONG level, const OLECHAR* format, ...);

// One level-2 line with the system's text for hr, the caller's line and source name.
void TraceHResult(HRESULT hr, int line, const OLECHAR* sourceName);

namespace Trace {

// The level up to which a message may pass without looking at the provider: a mirror of the held provider's
// fields, so that a filtered-out message costs one load and one comparison where it is written, and no lock.
// INT_MAX while no provider is held (so the next message goes on to create one), INT_MIN while the held provider
// is disabled and after the exit actions ran, the provider's level while it is enabled. On a cache line of its
// own, since every message reads it. Written only by the provider's holder and its control callback.
struct alignas(64) CTraceGate {
    std::atomic<LONG> level;
};
extern CTraceGate g_traceGate;

}  // namespace Trace

// Formats are UTF-16: "%s" takes a UTF-16 string, "%S" an 8-bit one, "%d" "%i" "%u" "%x" "%X" a 32-bit integer.
// S_OK when an event was handed over, S_FALSE when filtered out, E_OUTOFMEMORY when the record could not be had.
// Most messages are filtered out, so the gate is checked here, inline where the message is written: a filtered
// message costs no call, no lock, no formatting and no allocation.
template <class... Args>
inline HRESULT TraceMessage(LONG level, const OLECHAR* format, Args... args)
{
    if (level > Trace::g_traceGate.level.load(std::memory_order_relaxed))
        return S_FALSE;
    return WriteTraceMessage(level, format, args...);
}
