// Kernel services for the Linux build: interlocked counts, critical sections, sleep, code pages, errors, sockets.
#pragma once

#include "platform/linux/WinTypes.h"

extern "C" {
LONG InterlockedIncrement(LONG volatile* addend);
LONG InterlockedDecrement(LONG volatile* addend);
LONG InterlockedExchange(LONG volatile* target, LONG value);
}

// Recursive, as on Windows. The storage is opaque so that the header needs no pthread include.
struct CRITICAL_SECTION {
    alignas(16) unsigned char storage[64];
    void* mutex;
};
extern "C" {
BOOL InitializeCriticalSectionAndSpinCount(CRITICAL_SECTION* cs, DWORD spinCount);
void EnterCriticalSection(CRITICAL_SECTION* cs);
void LeaveCriticalSection(CRITICAL_SECTION* cs);
void DeleteCriticalSection(CRITICAL_SECTION* cs);

void Sleep(DWORD milliseconds);

DWORD GetLastError(void);
void SetLastError(DWORD error);
}

// Code pages: UTF-8 stands for both the system and the thread's ANSI code page.
#define CP_ACP 0
#define CP_THREAD_ACP 3
#define CP_UTF8 65001
#define WC_NO_BEST_FIT_CHARS 0x00000400
extern "C" {
int WideCharToMultiByte(UINT codePage, DWORD flags, const WCHAR* wide, int wideCount, char* multi, int multiCount,
                        const char* defaultChar, BOOL* usedDefaultChar);
int MultiByteToWideChar(UINT codePage, DWORD flags, const char* multi, int multiCount, WCHAR* wide, int wideCount);
}

// Debugger output and the system text of a code.
extern "C" void OutputDebugStringW(const WCHAR* text);
#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000
#define LANG_USER_DEFAULT 0x0400
typedef void* HLOCAL;
extern "C" {
DWORD FormatMessageW(DWORD flags, const void* source, DWORD messageId, DWORD languageId, WCHAR* buffer, DWORD size,
                     void* arguments);
HLOCAL LocalFree(HLOCAL mem);
}

// Sockets start-up and the local host name; the IPv4 lookup itself is Platform::LookupIPv4.
struct WSADATA {
    WORD wVersion;
    WORD wHighVersion;
    char szDescription[257];
    char szSystemStatus[129];
};
typedef WSADATA* LPWSADATA;
extern "C" {
int WSAStartup(WORD versionRequested, LPWSADATA data);
int WSACleanup(void);
}
