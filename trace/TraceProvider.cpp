#include "trace/TraceProvider.h"

#include "platform/Seams.h"
#include "platform/TraceSession.h"
#include "trace/Format.h"

#include <climits>
#include <cstring>
#include <new>

namespace Trace {

CTraceGate g_traceGate{{INT_MAX}};

}  // namespace Trace

namespace {

using Trace::g_traceGate;

// The provider whose fields the gate mirrors. The control callback publishes only for this one, so that any other
// provider (one under construction, one a test builds itself) cannot move the gate.
std::atomic<const CTraceProvider*> g_pPublished{nullptr};
// Set by the exit actions; from then on nothing is created and nothing is written.
std::atomic<bool> g_bTornDown{false};

// Stores the gate for the published provider. A control callback may change the fields while the gate is being
// stored, so the fields are read again after the store and the store repeated until they agree: whoever stores
// last has then seen the fields' last state, and no update is lost.
void PublishGate(const CTraceProvider& provider)
{
    LONG gate = provider.GateLevel();
    for (;;) {
        if (g_pPublished.load() != &provider)
            return;
        g_traceGate.level.store(gate);
        LONG now = provider.GateLevel();
        if (now == gate)
            return;
        gate = now;
    }
}

void StoreUlong(BYTE* at, ULONG value)
{
    std::memcpy(at, &value, sizeof(value));
}

// The process-wide holder: the lock and the provider it guards. It is created by the first call of
// AcquireTraceProvider or ReleaseTraceProvider, which is the module object's construction while the DLL loads, so
// that its destruction, the exit actions, runs after the module object's own teardown.
class CTraceHolder {
public:
    CTraceHolder()
    {
        // A holder without its lock is of no use; the throw leaves the static uninitialised, so the next call
        // tries again.
        if (!Platform::InitializeCriticalSection(&m_lock))
            throw std::bad_alloc();
    }
    ~CTraceHolder()
    {
        ::EnterCriticalSection(&m_lock);
        ReleaseLocked();
        g_bTornDown.store(true);
        g_traceGate.level.store(INT_MIN);
        ::LeaveCriticalSection(&m_lock);
        ::DeleteCriticalSection(&m_lock);
    }
    CTraceHolder(const CTraceHolder&) = delete;
    CTraceHolder& operator=(const CTraceHolder&) = delete;

    CTraceProvider* Acquire()
    {
        ::EnterCriticalSection(&m_lock);
        if (!m_pProvider) {
            m_pProvider = Platform::New<CTraceProvider>(GUID_TraceControl);
            if (m_pProvider) {
                g_pPublished.store(m_pProvider);
                PublishGate(*m_pProvider);
            }
        }
        CTraceProvider* provider = m_pProvider;
        ::LeaveCriticalSection(&m_lock);
        return provider;
    }

    void Release()
    {
        ::EnterCriticalSection(&m_lock);
        ReleaseLocked();
        ::LeaveCriticalSection(&m_lock);
    }

private:
    void ReleaseLocked()
    {
        CTraceProvider* provider = m_pProvider;
        if (!provider)
            return;
        m_pProvider = nullptr;
        g_pPublished.store(nullptr);
        // Unregistering ends the control requests; only then can the gate be reset without a callback overwriting
        // it, and the provider be freed.
        Platform::Delete(provider);
        g_traceGate.level.store(INT_MAX);
    }

    CRITICAL_SECTION m_lock;
    CTraceProvider* m_pProvider = nullptr;
};

CTraceHolder* Holder()
{
    try {
        static CTraceHolder holder;
        return &holder;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

CTraceProvider::CTraceProvider(const GUID& controlGuid)
    : m_hRegistration(0),
      m_hLogger(0),
      m_bEnabled(0),
      m_nLevel(kTraceDefaultLevel),
      m_guidEventClass(GUID_TraceEventClass),
      m_guidControl()
{
    RegisterGuids(controlGuid);
}

CTraceProvider::~CTraceProvider()
{
    if (m_hRegistration != 0)
        Platform::UnregisterTraceGuids(m_hRegistration);
}

void CTraceProvider::CheckLayout()
{
    static_assert(offsetof(CTraceProvider, m_hRegistration) < offsetof(CTraceProvider, m_hLogger), "field order");
    static_assert(offsetof(CTraceProvider, m_hLogger) < offsetof(CTraceProvider, m_bEnabled), "field order");
    static_assert(offsetof(CTraceProvider, m_bEnabled) < offsetof(CTraceProvider, m_nLevel), "field order");
    static_assert(offsetof(CTraceProvider, m_nLevel) < offsetof(CTraceProvider, m_guidEventClass), "field order");
    static_assert(offsetof(CTraceProvider, m_guidEventClass) < offsetof(CTraceProvider, m_guidControl), "field order");
    static_assert(sizeof(TRACEHANDLE) == 8 && sizeof(LONG) == 4, "field widths");
}

HRESULT CTraceProvider::RegisterGuids(const GUID& controlGuid)
{
    m_guidControl = controlGuid;
    TRACE_GUID_REGISTRATION registration;
    registration.Guid = &m_guidEventClass;
    registration.RegHandle = nullptr;
    ULONG status = Platform::RegisterTraceGuidsW(&CTraceProvider::ControlCallback, this, &m_guidControl, 1,
                                                 &registration, nullptr, nullptr, &m_hRegistration);
    return status == ERROR_SUCCESS ? S_OK : E_FAIL;
}

ULONG WINAPI CTraceProvider::ControlCallback(WMIDPREQUESTCODE requestCode, PVOID context, ULONG* bufferSize,
                                            PVOID buffer)
{
    CTraceProvider* self = static_cast<CTraceProvider*>(context);
    if (!self)
        return ERROR_INVALID_PARAMETER;
    switch (requestCode) {
    case WMI_ENABLE_EVENTS:
        return self->OnEnable(buffer);
    case WMI_DISABLE_EVENTS:
        return self->OnDisable();
    default:
        return ERROR_INVALID_PARAMETER;
    }
}

ULONG CTraceProvider::OnEnable(PVOID buffer)
{
    ::SetLastError(ERROR_SUCCESS);
    TRACEHANDLE logger = Platform::GetTraceLoggerHandle(buffer);
    if (static_cast<ULONG>(logger) == 0xFFFFFFFFu) {
        DWORD error = ::GetLastError();
        // The invalid handle is not kept: a session that enabled us earlier goes on receiving our events rather
        // than every later write being refused.
        if (error != ERROR_SUCCESS)
            return error;
    }
    m_hLogger.store(logger);
    UCHAR level = Platform::GetTraceEnableLevel(logger);
    if (level >= 1 && level <= 8)
        m_nLevel.store(level);
    m_bEnabled.store(1);
    PublishGate(*this);
    return ERROR_SUCCESS;
}

ULONG CTraceProvider::OnDisable()
{
    m_bEnabled.store(0);
    m_hLogger.store(0);
    m_nLevel.store(kTraceDefaultLevel);
    PublishGate(*this);
    return ERROR_SUCCESS;
}

LONG CTraceProvider::GateLevel() const
{
    return m_bEnabled.load() ? m_nLevel.load() : INT_MIN;
}

HRESULT CTraceProvider::WriteMessage(LONG level, const OLECHAR* format, va_list arguments)
{
    if (!m_bEnabled.load(std::memory_order_relaxed) || level > m_nLevel.load(std::memory_order_relaxed))
        return S_FALSE;
    // Nearly every message fits a record on the stack: one pass formats and measures it there. A longer one learns
    // its exact length from that pass and is formatted again into a record of its own size.
    constexpr size_t kLocalChars = 256;
    alignas(8) BYTE local[kTraceRecordHeaderSize + kLocalChars * sizeof(OLECHAR)];
    size_t length = Trace::FormatInto(reinterpret_cast<OLECHAR*>(local + kTraceRecordHeaderSize), kLocalChars,
                                      format, arguments);
    // A record must state its size in 32 bits.
    if (length >= (0xFFFFFFFFu - kTraceRecordHeaderSize) / sizeof(OLECHAR))
        return E_OUTOFMEMORY;
    size_t count = length + 1;
    ULONG size = static_cast<ULONG>(kTraceRecordHeaderSize + count * sizeof(OLECHAR));
    BYTE* record = local;
    if (count > kLocalChars) {
        record = static_cast<BYTE*>(Platform::HeapAlloc(size));
        if (!record)
            return E_OUTOFMEMORY;
        Trace::FormatTextV(reinterpret_cast<OLECHAR*>(record + kTraceRecordHeaderSize), count, format, arguments);
    }
    StoreUlong(record + 0, 1);
    StoreUlong(record + 4, kTraceRecordHeaderSize);
    StoreUlong(record + 8, 1);
    StoreUlong(record + 12, 2);
    StoreUlong(record + 16, size);
    std::memcpy(record + 20, &m_guidControl, sizeof(m_guidControl));
    StoreUlong(record + 36, kTraceRecordMarker);
    WriteEvent(level, record, size);
    if (record != local)
        Platform::HeapFree(record);
    return S_OK;
}

ULONG CTraceProvider::WriteEvent(LONG level, const void* data, ULONG size)
{
    struct CEvent {
        EVENT_TRACE_HEADER header;
        MOF_FIELD fields[16];
    };
    static_assert(sizeof(EVENT_TRACE_HEADER) == 48 && sizeof(MOF_FIELD) == 16, "event layout");
    static_assert(offsetof(CEvent, fields) == sizeof(EVENT_TRACE_HEADER), "descriptors follow the header");
    // Only the header and the one descriptor that its Size covers are read; the rest stays unwritten.
    CEvent event;
    std::memset(&event, 0, sizeof(event.header) + sizeof(event.fields[0]));
    event.header.Size = static_cast<USHORT>(sizeof(EVENT_TRACE_HEADER) + sizeof(MOF_FIELD));
    event.header.Class.Type = kTraceEventType;
    event.header.Class.Level = static_cast<UCHAR>(level);
    event.header.Class.Version = 0;
    event.header.GuidPtr = static_cast<ULONGLONG>(reinterpret_cast<uintptr_t>(&m_guidEventClass));
    event.header.Flags = kTraceEventFlags;
    event.fields[0].DataPtr = static_cast<ULONG64>(reinterpret_cast<uintptr_t>(data));
    event.fields[0].Length = size;
    ULONG status = Platform::TraceEvent(m_hLogger.load(std::memory_order_relaxed), &event.header);
    if (status != ERROR_SUCCESS) {
        OLECHAR text[256];
        Trace::FormatText(text, sizeof(text) / sizeof(text[0]), OLESTR("Logging failed %d\n"),
                           static_cast<int>(status));
        Platform::OutputDebugStringW(text);
    }
    return status;
}

namespace {

// Kept out of WriteTraceMessage, so that the filtered-out path has nothing to set up.
__attribute__((noinline)) HRESULT WritePassedMessage(LONG level, const OLECHAR* format, va_list args)
{
    // The published provider is the one the holder would return, and is published only once complete; only while
    // there is none does a message take the holder's lock to create one. (The lock never kept a provider alive
    // while it writes: its release is the holder's request, as before.)
    CTraceProvider* provider = const_cast<CTraceProvider*>(g_pPublished.load(std::memory_order_acquire));
    if (!provider)
        provider = AcquireTraceProvider();
    if (!provider)
        return S_FALSE;
    return provider->WriteMessage(level, format, args);
}

}  // namespace

HRESULT WriteTraceMessage(LONG level, const OLECHAR* format, ...)
{
    // Filtered-out messages must cost no lock, no formatting and no allocation; callers through the header have
    // already checked the gate, others have not.
    if (level > g_traceGate.level.load(std::memory_order_relaxed))
        return S_FALSE;
    va_list args;
    va_start(args, format);
    HRESULT hr = WritePassedMessage(level, format, args);
    va_end(args);
    return hr;
}

CTraceProvider* AcquireTraceProvider()
{
    if (g_bTornDown.load())
        return nullptr;
    CTraceHolder* holder = Holder();
    return holder ? holder->Acquire() : nullptr;
}

void ReleaseTraceProvider()
{
    if (g_bTornDown.load())
        return;
    if (CTraceHolder* holder = Holder())
        holder->Release();
}
