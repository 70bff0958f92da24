/*
 * Carries event tracing inside the process: it keeps lists of registered providers and of
 * sessions, and passes enable requests one way and events the other. A session calls each provider
 * registered for its control GUID with a buffer from which GetTraceLoggerHandle reads the session
 * handle; TraceEvent then stores or prints events under that handle. On Windows, handles and
 * buffers not made here go to the system. One lock guards the lists and is held during callbacks,
 * which may call back in on the same thread.
 */
#include "platform/TraceSession.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Platform {
namespace {

constexpr ULONG kInProcessMarker = 0x4C4C4556;  // "VELL": an enable buffer made by an in-process session
// The high half of a handle tells its kind and the low half comes from nextId, so with nextId at 1
// a new session gets 0x56454C4C00000001.
constexpr TRACEHANDLE kSessionTag = 0x56454C4C00000000ull;
constexpr TRACEHANDLE kRegistrationTag = 0x52454700000000ull;
constexpr TRACEHANDLE kInvalidTraceHandle = ~0ull;
constexpr size_t kDebugLinesKept = 1024;

struct CRegistration {
    TRACEHANDLE handle;
    WMIDPREQUEST callback;
    PVOID context;
    GUID control;
    // The system's own handle, which UnregisterTraceGuids needs on Windows; it stays 0 elsewhere.
    TRACEHANDLE system;
};

}  // namespace

struct CTraceSession::CState {
    TRACEHANDLE handle;
    GUID control;
    UCHAR level;
    // When nonzero, TraceEvent returns this status instead of taking the event.
    ULONG refuse;
    FILE* sink;  // decoded lines, for the session that the environment starts
    std::vector<CTraceEvent> events;
};

namespace {

struct CTraceState {
    CRITICAL_SECTION lock;
    std::vector<CRegistration> registrations;
    std::vector<CTraceSession::CState*> sessions;
    std::vector<std::u16string> debugLines;
    ULONG refuseRegistration = 0;
    uint32_t nextId = 1;
    bool environmentChecked = false;
    CTraceState() { ::InitializeCriticalSectionAndSpinCount(&lock, 0); }
};

// Process-wide. The trace provider unregisters during static teardown, after any ordinary static object could
// already be gone, so the state is built before and torn down after all of them (init_priority). Tearing it down
// at all matters to a plug-in that is unloaded: its memory and its trace file go back to the process.
class CTraceStateOwner {
public:
    CTraceStateOwner() { Get(); }
    ~CTraceStateOwner()
    {
        // Clearing the pointer first makes a later Get build a fresh state instead of returning
        // the one deleted here.
        CTraceState* state = s_state;
        s_state = nullptr;
        for (CTraceSession::CState* s : state->sessions) {
            if (s->sink && s->sink != stderr)
                std::fclose(s->sink);
            delete s;
        }
        ::DeleteCriticalSection(&state->lock);
        delete state;
    }
    CTraceStateOwner(const CTraceStateOwner&) = delete;
    CTraceStateOwner& operator=(const CTraceStateOwner&) = delete;

    // Zero before any constructor runs, so a use from anywhere, even after teardown, finds a state.
    static CTraceState* Get()
    {
        if (!s_state)
            s_state = new CTraceState;
        return s_state;
    }

private:
    static CTraceState* s_state;
};

CTraceState* CTraceStateOwner::s_state = nullptr;
__attribute__((init_priority(101))) CTraceStateOwner g_traceStateOwner;

CTraceState& State()
{
    return *CTraceStateOwner::Get();
}

// Holds the process-wide lock for a scope. The thread that owns a critical section may enter it
// again, and a provider callback run under this lock relies on that when it calls
// GetTraceLoggerHandle or GetTraceEnableLevel.
class CStateLock {
public:
    CStateLock() { ::EnterCriticalSection(&State().lock); }
    ~CStateLock() { ::LeaveCriticalSection(&State().lock); }
};

bool IsSessionHandle(TRACEHANDLE handle)
{
    return (handle & 0xFFFFFFFF00000000ull) == kSessionTag;
}

// Call with the lock held and use the result only until it is released, because ~CTraceSession
// deletes the state under the same lock.
CTraceSession::CState* FindSession(TRACEHANDLE handle)
{
    for (CTraceSession::CState* s : State().sessions)
        if (s->handle == handle)
            return s;
    return nullptr;
}

void Deliver(const CRegistration& r, WMIDPREQUESTCODE code, TRACEHANDLE session)
{
    WNODE_HEADER buffer = CTraceSession::MakeEnableBuffer(session);
    buffer.Guid = r.control;
    ULONG size = sizeof(buffer);
    r.callback(code, r.context, &size, &buffer);
}

void DeliverToAll(const GUID& control, WMIDPREQUESTCODE code, TRACEHANDLE session)
{
    // A copy: a callback may not change the list, but delivery must not depend on that.
    std::vector<CRegistration> registrations = State().registrations;
    for (const CRegistration& r : registrations)
        if (r.control == control)
            Deliver(r, code, session);
}

CTraceSession::CState* NewSessionState(const GUID& control, UCHAR level)
{
    CTraceSession::CState* s = new CTraceSession::CState{};
    s->handle = kSessionTag | State().nextId++;
    s->control = control;
    s->level = level;
    s->refuse = 0;
    s->sink = nullptr;
    State().sessions.push_back(s);
    return s;
}

// The first registration looks once for the environment's session; it lives as long as the process.
void StartEnvironmentSession(const GUID& control)
{
    if (State().environmentChecked)
        return;
    // Set before the variables are read, so later registrations do not look again after an unset
    // or unusable value.
    State().environmentChecked = true;
    const char* level = std::getenv(kTraceLevelVariable);
    if (!level || !*level)
        return;
    // atoi gives 0 for text without a leading number, so such text is refused like 0; 256 would
    // not fit the UCHAR level.
    int value = std::atoi(level);
    if (value < 1 || value > 255)
        return;
    const char* path = std::getenv(kTraceFileVariable);
    FILE* sink = stderr;
    if (path && *path && std::strcmp(path, "-") != 0) {
        sink = std::fopen(path, "ab");
        if (!sink)
            return;
    }
    // The session takes the control GUID of the provider registering now. That provider is not
    // listed yet, so RegisterTraceGuidsW sends it the enable request after adding it.
    NewSessionState(control, static_cast<UCHAR>(value))->sink = sink;
}

void WriteLine(FILE* sink, const CTraceEvent& event)
{
    std::string text = Utf16ToUtf8(event.Text());
    std::fprintf(sink, "%d\t%s\n", event.Level(), text.c_str());
    std::fflush(sink);
}

}  // namespace

std::u16string CTraceEvent::Text() const
{
    if (data.size() < 8)
        return std::u16string();
    uint32_t offset;
    std::memcpy(&offset, data.data() + 4, sizeof(offset));
    std::u16string text;
    // Joins bytes low first and stops at a NUL or when fewer than two bytes remain. With offset 8
    // and 13 bytes of data it reads the units at 8 and 10 and leaves the byte at 12.
    for (size_t i = offset; i + 1 < data.size(); i += 2) {
        char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (c == 0)
            break;
        text.push_back(c);
    }
    return text;
}

ULONG RegisterTraceGuidsW(WMIDPREQUEST requestAddress, PVOID requestContext, LPCGUID controlGuid, ULONG guidCount,
                          TRACE_GUID_REGISTRATION* traceGuidReg, LPCWSTR mofImagePath, LPCWSTR mofResourceName,
                          TRACEHANDLE* registrationHandle)
{
    if (!requestAddress || !controlGuid || !registrationHandle || (guidCount && !traceGuidReg))
        return ERROR_INVALID_PARAMETER;
    CStateLock lock;
    if (State().refuseRegistration)
        return State().refuseRegistration;
    StartEnvironmentSession(*controlGuid);
    CRegistration r{kRegistrationTag | State().nextId++, requestAddress, requestContext, *controlGuid, 0};
#ifdef _WIN32
    // The system registers first; if it refuses, nothing is added in-process and the caller's
    // handle is not written.
    ULONG status = ::RegisterTraceGuidsW(requestAddress, requestContext, controlGuid, guidCount, traceGuidReg,
                                         mofImagePath, mofResourceName, &r.system);
    if (status != ERROR_SUCCESS)
        return status;
#else
    (void)mofImagePath;
    (void)mofResourceName;
#endif
    State().registrations.push_back(r);
    *registrationHandle = r.handle;
    // As the system does: a session that already has this GUID enabled sends its request during registration.
    for (CTraceSession::CState* s : std::vector<CTraceSession::CState*>(State().sessions))
        if (s->control == r.control)
            Deliver(r, WMI_ENABLE_EVENTS, s->handle);
    return ERROR_SUCCESS;
}

ULONG UnregisterTraceGuids(TRACEHANDLE registrationHandle)
{
    CStateLock lock;
    std::vector<CRegistration>& regs = State().registrations;
    for (size_t i = 0; i < regs.size(); ++i) {
        if (regs[i].handle != registrationHandle)
            continue;
#ifdef _WIN32
        ::UnregisterTraceGuids(regs[i].system);
#endif
        // Erasing ends further requests to this callback, and since the lock is held, no delivery
        // on another thread is under way.
        regs.erase(regs.begin() + static_cast<std::ptrdiff_t>(i));
        return ERROR_SUCCESS;
    }
    return ERROR_INVALID_PARAMETER;
}

// Copies what the caller's header points to before taking the lock, then looks up the session. The
// event's level is not compared with the session's level here.
ULONG TraceEvent(TRACEHANDLE sessionHandle, EVENT_TRACE_HEADER* eventTrace)
{
    if (!eventTrace)
        return ERROR_INVALID_PARAMETER;
    if (!IsSessionHandle(sessionHandle)) {
#ifdef _WIN32
        return ::TraceEvent(sessionHandle, reinterpret_cast<PEVENT_TRACE_HEADER>(eventTrace));
#else
        return ERROR_INVALID_HANDLE;
#endif
    }
    CTraceEvent event;
    std::memcpy(&event.header, eventTrace, sizeof(event.header));
    // The header is 48 bytes and a descriptor 16, so a Size of 80 gives two. The comparison keeps
    // a smaller Size from wrapping the unsigned subtraction.
    event.mofCount = eventTrace->Size > sizeof(EVENT_TRACE_HEADER)
                         ? (eventTrace->Size - sizeof(EVENT_TRACE_HEADER)) / sizeof(MOF_FIELD)
                         : 0;
    std::memset(&event.eventClass, 0, sizeof(event.eventClass));
    // GuidPtr and Guid share storage in the header, so the flag decides how those bytes are read.
    // A null pointer leaves the class all zero.
    if (eventTrace->Flags & WNODE_FLAG_USE_GUID_PTR) {
        const GUID* guid = reinterpret_cast<const GUID*>(static_cast<uintptr_t>(eventTrace->GuidPtr));
        if (guid)
            event.eventClass = *guid;
    } else {
        event.eventClass = eventTrace->Guid;
    }
    // Only the first descriptor's block is copied, even when mofCount is higher.
    if ((eventTrace->Flags & WNODE_FLAG_USE_MOF_PTR) && event.mofCount > 0) {
        const MOF_FIELD* mof = reinterpret_cast<const MOF_FIELD*>(eventTrace + 1);
        const BYTE* data = reinterpret_cast<const BYTE*>(static_cast<uintptr_t>(mof->DataPtr));
        if (data)
            event.data.assign(data, data + mof->Length);
    }
    CStateLock lock;
    CTraceSession::CState* s = FindSession(sessionHandle);
    if (!s)
        return ERROR_INVALID_HANDLE;
    if (s->refuse)
        return s->refuse;
    if (s->sink)
        WriteLine(s->sink, event);
    else
        s->events.push_back(std::move(event));
    return ERROR_SUCCESS;
}

TRACEHANDLE GetTraceLoggerHandle(PVOID buffer)
{
    const WNODE_HEADER* header = static_cast<const WNODE_HEADER*>(buffer);
    // Both fields must hold the marker before the buffer counts as made here. A marked buffer
    // whose session has ended fails here and is not passed on to the system.
    if (header && header->ProviderId == kInProcessMarker && header->ClientContext == kInProcessMarker) {
        CStateLock lock;
        if (IsSessionHandle(header->HistoricalContext) && FindSession(header->HistoricalContext))
            return header->HistoricalContext;
        ::SetLastError(ERROR_INVALID_HANDLE);
        return kInvalidTraceHandle;
    }
#ifdef _WIN32
    return ::GetTraceLoggerHandle(buffer);
#else
    ::SetLastError(ERROR_INVALID_HANDLE);
    return kInvalidTraceHandle;
#endif
}

UCHAR GetTraceEnableLevel(TRACEHANDLE sessionHandle)
{
    if (IsSessionHandle(sessionHandle)) {
        CStateLock lock;
        CTraceSession::CState* s = FindSession(sessionHandle);
        // Reads the session's current level, so it follows the latest Enable; 0 also stands for a
        // session that is no longer listed.
        return s ? s->level : 0;
    }
#ifdef _WIN32
    return ::GetTraceEnableLevel(sessionHandle);
#else
    return 0;
#endif
}

void OutputDebugStringW(LPCWSTR text)
{
    {
        // The lock covers only the kept list and is released before the system call. With 1024
        // lines held, the next one pushes out the oldest.
        CStateLock lock;
        std::vector<std::u16string>& lines = State().debugLines;
        if (lines.size() >= kDebugLinesKept)
            lines.erase(lines.begin());
        lines.emplace_back(text ? reinterpret_cast<const char16_t*>(text) : u"");
    }
    ::OutputDebugStringW(text);
}

std::vector<std::u16string> TakeDebugLines()
{
    CStateLock lock;
    std::vector<std::u16string> lines;
    lines.swap(State().debugLines);
    return lines;
}

DWORD FormatMessageW(DWORD flags, const void* source, DWORD messageId, DWORD languageId, LPWSTR buffer, DWORD size,
                     void* arguments)
{
    return ::FormatMessageW(flags, source, messageId, languageId, buffer, size,
                            static_cast<va_list*>(arguments));
}

HLOCAL LocalFree(HLOCAL memory)
{
    return ::LocalFree(memory);
}

void RefuseTraceRegistrations(ULONG status)
{
    CStateLock lock;
    State().refuseRegistration = status;
}

unsigned RegisteredTraceProviders()
{
    CStateLock lock;
    return static_cast<unsigned>(State().registrations.size());
}

CTraceSession::CTraceSession(const GUID& controlGuid, UCHAR level) : m_guidControl(controlGuid)
{
    CStateLock lock;
    // The session is listed before the requests go out, because GetTraceLoggerHandle, called from
    // a callback, succeeds only for a listed session. One lock across both steps means a provider
    // registering on another thread gets this request either here or in RegisterTraceGuidsW, not
    // twice.
    m_hSession = NewSessionState(controlGuid, level)->handle;
    DeliverToAll(m_guidControl, WMI_ENABLE_EVENTS, m_hSession);
}

CTraceSession::~CTraceSession()
{
    CStateLock lock;
    // Sent while the session is still listed, so callbacks can resolve its handle. Once the state
    // is deleted, TraceEvent answers this handle with ERROR_INVALID_HANDLE.
    DeliverToAll(m_guidControl, WMI_DISABLE_EVENTS, m_hSession);
    std::vector<CState*>& sessions = State().sessions;
    for (size_t i = 0; i < sessions.size(); ++i) {
        if (sessions[i]->handle == m_hSession) {
            delete sessions[i];
            sessions.erase(sessions.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }
}

void CTraceSession::Enable(UCHAR level)
{
    CStateLock lock;
    // Stored before delivery, so that a callback asking GetTraceEnableLevel sees the new level.
    if (CState* s = FindSession(m_hSession))
        s->level = level;
    DeliverToAll(m_guidControl, WMI_ENABLE_EVENTS, m_hSession);
}

void CTraceSession::Disable()
{
    CStateLock lock;
    // The state stays listed, so captured events remain readable and Enable can follow.
    DeliverToAll(m_guidControl, WMI_DISABLE_EVENTS, m_hSession);
}

void CTraceSession::RefuseEvents(ULONG status)
{
    CStateLock lock;
    if (CState* s = FindSession(m_hSession))
        s->refuse = status;
}

std::vector<CTraceEvent> CTraceSession::Events() const
{
    CStateLock lock;
    CState* s = FindSession(m_hSession);
    return s ? s->events : std::vector<CTraceEvent>();
}

std::vector<CTraceEvent> CTraceSession::TakeEvents()
{
    CStateLock lock;
    std::vector<CTraceEvent> events;
    if (CState* s = FindSession(m_hSession)) {
        // The session keeps its storage: a writer that follows appends into memory already had, instead of
        // growing a new list from nothing (and, for a large one, touching fresh pages) while it holds the lock.
        events.reserve(s->events.size());
        for (CTraceEvent& e : s->events)
            events.push_back(std::move(e));
        s->events.clear();
    }
    return events;
}

std::vector<std::pair<int, std::string>> CTraceSession::Lines() const
{
    std::vector<std::pair<int, std::string>> lines;
    // Works on a copy, so the lock is not held during the conversion and the events stay in the
    // session.
    for (const CTraceEvent& e : Events())
        lines.emplace_back(e.Level(), Utf16ToUtf8(e.Text()));
    return lines;
}

WNODE_HEADER CTraceSession::MakeEnableBuffer(TRACEHANDLE sessionHandle)
{
    WNODE_HEADER buffer;
    std::memset(&buffer, 0, sizeof(buffer));
    buffer.BufferSize = sizeof(buffer);
    // GetTraceLoggerHandle looks for the marker in these two fields and takes the handle from
    // HistoricalContext, so both functions must change together.
    buffer.ProviderId = kInProcessMarker;
    buffer.ClientContext = kInProcessMarker;
    buffer.HistoricalContext = sessionHandle;
    return buffer;
}

}  // namespace Platform
