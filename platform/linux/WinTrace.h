// Event-trace types for the Linux build, laid out as the classic provider API lays them out.
#pragma once

#include "platform/linux/WinTypes.h"

typedef ULONG64 TRACEHANDLE;
typedef TRACEHANDLE* PTRACEHANDLE;

enum WMIDPREQUESTCODE {
    WMI_GET_ALL_DATA = 0,
    WMI_GET_SINGLE_INSTANCE = 1,
    WMI_SET_SINGLE_INSTANCE = 2,
    WMI_SET_SINGLE_ITEM = 3,
    WMI_ENABLE_EVENTS = 4,
    WMI_DISABLE_EVENTS = 5,
    WMI_ENABLE_COLLECTION = 6,
    WMI_DISABLE_COLLECTION = 7,
    WMI_REGINFO = 8,
    WMI_EXECUTE_METHOD = 9,
};

// The shape of a provider's control callback, through which enable and disable requests arrive.
typedef ULONG (*WMIDPREQUEST)(WMIDPREQUESTCODE requestCode, PVOID requestContext, ULONG* bufferSize, PVOID buffer);

struct WNODE_HEADER {
    ULONG BufferSize;
    ULONG ProviderId;
    ULONG64 HistoricalContext;  // the trace session handle, for an enable request
    LARGE_INTEGER TimeStamp;
    GUID Guid;
    ULONG ClientContext;
    ULONG Flags;
};
// The fields add up as 4 + 4 + 8 + 8 + 16 + 4 + 4, with no padding between them.
static_assert(sizeof(WNODE_HEADER) == 48, "WNODE_HEADER is 48 bytes");

// Single bits, so they can be combined in a header's Flags.
#define WNODE_FLAG_TRACED_GUID 0x00020000
#define WNODE_FLAG_USE_GUID_PTR 0x00080000
// Says that MOF_FIELD entries, pointing at the data, follow the header in place of the data
// itself.
#define WNODE_FLAG_USE_MOF_PTR 0x00100000

struct TRACE_GUID_REGISTRATION {
    const GUID* Guid;
    HANDLE RegHandle;
};

struct EVENT_TRACE_HEADER {
    USHORT Size;
    USHORT FieldTypeFlags;
    struct {
        UCHAR Type;
        UCHAR Level;
        USHORT Version;
    } Class;
    ULONG ThreadId;
    ULONG ProcessId;
    LARGE_INTEGER TimeStamp;
    // Holds either the GUID itself or, with WNODE_FLAG_USE_GUID_PTR set, its address; the header's
    // size is the same both ways.
    union {
        GUID Guid;
        ULONGLONG GuidPtr;
    };
    ULONG ClientContext;
    ULONG Flags;
};
static_assert(sizeof(EVENT_TRACE_HEADER) == 48, "EVENT_TRACE_HEADER is 48 bytes");

struct MOF_FIELD {
    // An address kept as a 64-bit integer, so the entry stays at 8 + 4 + 4 bytes whatever the
    // pointer size.
    ULONG64 DataPtr;
    ULONG Length;
    ULONG DataType;
};
static_assert(sizeof(MOF_FIELD) == 16, "MOF_FIELD is 16 bytes");

// A higher number means more detail, so a session's level acts as an upper bound: level 3 takes in
// errors but not information.
#define TRACE_LEVEL_NONE 0
#define TRACE_LEVEL_CRITICAL 1
#define TRACE_LEVEL_ERROR 2
#define TRACE_LEVEL_WARNING 3
#define TRACE_LEVEL_INFORMATION 4
#define TRACE_LEVEL_VERBOSE 5
