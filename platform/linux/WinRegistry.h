// Registry read calls for the Linux build, served from a REGEDIT4 file (see platform/RegFile.h).
#pragma once

#include "platform/linux/WinTypes.h"

// Left incomplete here, so callers can only pass the pointer around; Registry.cpp defines it.
struct HKEY__;
typedef HKEY__* HKEY;
typedef DWORD REGSAM;

// Fixed numbers cast to pointers, to be compared and never dereferenced.
#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000000u)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002u)))

#define KEY_QUERY_VALUE 0x0001
#define KEY_READ 0x20019
#define REG_SZ 1
#define REG_BINARY 3
#define REG_DWORD 4

extern "C" {
// The options and the access mask are accepted but have no effect on the result.
LONG RegOpenKeyExW(HKEY key, const WCHAR* subKey, DWORD options, REGSAM desired, HKEY* result);
LONG RegQueryValueExW(HKEY key, const WCHAR* valueName, DWORD* reserved, DWORD* type, BYTE* data, DWORD* dataSize);
LONG RegCloseKey(HKEY key);
}
