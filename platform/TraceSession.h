// Event tracing as the trace provider calls it, plus an in-process trace session that tests and tools start.
// On Linux the in-process sessions are the only consumers; on Windows the system's event tracing is served as
// well, so a shipped DLL traces to real sessions while tests (under Wine, whose event tracing is a stub) read
// events in-process.
#pragma once

#include "platform/Platform.h"
// The text conversions lived here once; code that still finds them through this header keeps compiling.
#include "platform/Utf.h"

#include <string>
#include <vector>

namespace Platform {

ULONG RegisterTraceGuidsW(WMIDPREQUEST requestAddress, PVOID requestContext, LPCGUID controlGuid, ULONG guidCount,
                          TRACE_GUID_REGISTRATION* traceGuidReg, LPCWSTR mofImagePath, LPCWSTR mofResourceName,
                          TRACEHANDLE* registrationHandle);
ULONG UnregisterTraceGuids(TRACEHANDLE registrationHandle);
ULONG TraceEvent(TRACEHANDLE sessionHandle, EVENT_TRACE_HEADER* eventTrace);
TRACEHANDLE GetTraceLoggerHandle(PVOID buffer);
UCHAR GetTraceEnableLevel(TRACEHANDLE sessionHandle);

// Debugger output; also kept for tests to read (TakeDebugLines).
void OutputDebugStringW(LPCWSTR text);
std::vector<std::u16string> TakeDebugLines();

// The system's message text for a code, allocated for LocalFree.
DWORD FormatMessageW(DWORD flags, const void* source, DWORD messageId, DWORD languageId, LPWSTR buffer, DWORD size,
                     void* arguments);
HLOCAL LocalFree(HLOCAL memory);

// Makes the next registrations fail with this status (0 restores). A test seam.
void RefuseTraceRegistrations(ULONG status);
// Number of providers registered in-process now.
unsigned RegisteredTraceProviders();

// One captured event: the header as handed over (pointers kept as values), the class GUID it pointed to, and a
// copy of the first data block.
struct CTraceEvent {
    EVENT_TRACE_HEADER header;
    ULONG mofCount;  // data descriptors that follow the header, from its Size
    GUID eventClass;
    std::vector<BYTE> data;
    UCHAR Level() const { return header.Class.Level; }
    // The message text, when the data is a message record (header size at offset 4, UTF-16 text after it).
    std::u16string Text() const;
};

// An in-process trace session for one control GUID. Starting it enables every provider registered under that
// GUID, now or later; destroying it disables them.
class CTraceSession {
public:
    CTraceSession(const GUID& controlGuid, UCHAR level);
    ~CTraceSession();
    CTraceSession(const CTraceSession&) = delete;
    CTraceSession& operator=(const CTraceSession&) = delete;

    // Sends a new enable request at this level (0 and 9+ are passed on as they are).
    void Enable(UCHAR level);
    void Disable();
    // Makes TraceEvent refuse events with this status (0 accepts again).
    void RefuseEvents(ULONG status);

    TRACEHANDLE Handle() const { return m_hSession; }
    std::vector<CTraceEvent> Events() const;
    std::vector<CTraceEvent> TakeEvents();
    // Decoded messages: level and UTF-8 text.
    std::vector<std::pair<int, std::string>> Lines() const;

    // What a session's enable request hands the provider; an unknown handle lets GetTraceLoggerHandle fail.
    static WNODE_HEADER MakeEnableBuffer(TRACEHANDLE sessionHandle);

    struct CState;

private:
    TRACEHANDLE m_hSession;
    GUID m_guidControl;
};

// Environment settings that start a session inside whatever copy of this layer registers first: VELL_TRACE_LEVEL
// (1 to 5) and VELL_TRACE_FILE (a path; "-" or unset writes to standard error). Each message becomes one line
// "<level><TAB><text>". This lets a host reach the provider inside a plug-in it loaded.
constexpr const char* kTraceLevelVariable = "VELL_TRACE_LEVEL";
constexpr const char* kTraceFileVariable = "VELL_TRACE_FILE";

}  // namespace Platform
