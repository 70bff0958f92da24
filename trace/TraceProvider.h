// The process's one event-trace provider: registered under the control GUID, enabled and disabled by trace
// sessions through ControlCallback, and turning each message that passes the session's level into one event.
#pragma once

#include "trace/Trace.h"

#include <atomic>
#include <cstdarg>

// Message record header: the fixed values and the offset of the text.
constexpr ULONG kTraceRecordHeaderSize = 40;
constexpr ULONG kTraceRecordMarker = 0x00564300;
constexpr UCHAR kTraceEventType = 32;
constexpr ULONG kTraceEventFlags = WNODE_FLAG_TRACED_GUID | WNODE_FLAG_USE_GUID_PTR | WNODE_FLAG_USE_MOF_PTR;
constexpr LONG kTraceDefaultLevel = TRACE_LEVEL_WARNING;

class CTraceProvider {
public:
    // Registers at once; a refused registration leaves a provider that is never enabled.
    explicit CTraceProvider(const GUID& controlGuid);
    // Unregisters when registration had succeeded; no request reaches the provider afterwards.
    ~CTraceProvider();
    CTraceProvider(const CTraceProvider&) = delete;
    CTraceProvider& operator=(const CTraceProvider&) = delete;

    HRESULT RegisterGuids(const GUID& controlGuid);
    // The request routine handed to the system, which calls it on a thread of its own; context is the provider.
    static ULONG WINAPI ControlCallback(WMIDPREQUESTCODE requestCode, PVOID context, ULONG* bufferSize,
                                        PVOID buffer);
    // S_OK when an event was handed over (whatever the system answered), S_FALSE when filtered out,
    // E_OUTOFMEMORY when the record could not be allocated.
    HRESULT WriteMessage(LONG level, const OLECHAR* format, va_list arguments);
    // The status of TraceEvent; a refusal is reported on the debugger output.
    ULONG WriteEvent(LONG level, const void* data, ULONG size);

    TRACEHANDLE Registration() const { return m_hRegistration; }
    TRACEHANDLE Logger() const { return m_hLogger.load(std::memory_order_relaxed); }
    bool Enabled() const { return m_bEnabled.load(std::memory_order_relaxed) != 0; }
    LONG Level() const { return m_nLevel.load(std::memory_order_relaxed); }
    const GUID& EventClass() const { return m_guidEventClass; }
    const GUID& Control() const { return m_guidControl; }

    // The level up to which messages may pass as far as this provider's fields say: m_nLevel when enabled,
    // below every level when not.
    LONG GateLevel() const;

private:
    ULONG OnEnable(PVOID buffer);
    ULONG OnDisable();
    static void CheckLayout();

    TRACEHANDLE m_hRegistration;
    // Written by the control callback while writers read them, each as one whole value.
    std::atomic<TRACEHANDLE> m_hLogger;
    std::atomic<LONG> m_bEnabled;
    std::atomic<LONG> m_nLevel;
    GUID m_guidEventClass;
    GUID m_guidControl;
};

// The process's provider, created and registered on first use; null only when it cannot be allocated (the next
// call tries again), or once the process's exit has torn the holder down.
CTraceProvider* AcquireTraceProvider();
// Releases the provider (unregister, then free), if there is one; the next Acquire makes a fresh one. Releasing
// must not overlap writers that still use a provider they obtained.
void ReleaseTraceProvider();
