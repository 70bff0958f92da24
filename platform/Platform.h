// The Windows services the component is written against: the real SDK on win32, our own stand-ins on Linux.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <wmistr.h>
#include <evntrace.h>
#else
#include "platform/linux/WinTypes.h"
#include "platform/linux/WinCom.h"
#include "platform/linux/WinKernel.h"
#include "platform/linux/WinTrace.h"
#include "platform/linux/WinRegistry.h"
#endif

#include <cstddef>
#include <cstdint>

// Result codes are 32-bit on both builds: `long` is 64-bit on Linux, so every code is a typed constant.
static_assert(sizeof(HRESULT) == 4, "HRESULT must be 32-bit");
static_assert(sizeof(LONG) == 4 && sizeof(ULONG) == 4 && sizeof(DWORD) == 4, "LONG, ULONG, DWORD must be 32-bit");
static_assert(sizeof(OLECHAR) == 2, "OLECHAR must be UTF-16");

// The size of a record that starts with one pointer followed by fieldBytes of 32-bit and smaller fields: what the
// record-layout checks state in pointer-size terms, so that they hold, and are checked, on the shipped 32-bit build
// and on the 64-bit Linux build alike.
constexpr size_t PointerRecordSize(size_t fieldBytes)
{
    return (sizeof(void*) + fieldBytes + alignof(void*) - 1) / alignof(void*) * alignof(void*);
}

// Traces print pointer arguments through "%x": the low 32 bits, which is the whole pointer on the shipped build.
inline unsigned PtrArg(const void* p)
{
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
}
