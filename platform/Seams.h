// Test seams: allocation failure and a virtual clock. Inert unless a test arms them; product code allocates,
// creates locks and sleeps only through these calls so that tests can reach every failure and every wait.
#pragma once

#include "platform/Platform.h"

#include <cstddef>
#include <new>
#include <utility>

namespace Platform {

enum AllocKind : unsigned {
    kAllocBstr = 1,
    kAllocTaskMem = 2,
    kAllocHeap = 4,
    kAllocLock = 8,
    kAllocAll = 15,
};

// Fails the nth allocation (1-based, counted over the kinds in kindMask) from now on; with onward, every one after it
// too. nth 0 disarms.
void FailAllocations(unsigned kindMask, unsigned nth, bool onward);
void ResetAllocationFailures();
// Allocations of the armed kinds attempted since the last FailAllocations, and how many of them were failed.
unsigned AllocationsAttempted();
unsigned AllocationsFailed();
// True when the seam says this allocation must fail; counts it either way.
bool InjectAllocationFailure(AllocKind kind);

// Sees every heap block just before it is freed, so that tests can check that secrets were wiped.
using FreeObserver = void (*)(const void* block, size_t size, void* context);
void SetHeapFreeObserver(FreeObserver observer, void* context);

// Sleep goes to the hook when one is set (a test's virtual clock), else to the system.
using SleepHook = void (*)(DWORD milliseconds, void* context);
void SetSleepHook(SleepHook hook, void* context);
void Sleep(DWORD milliseconds);

BSTR SysAllocString(const OLECHAR* text);
BSTR SysAllocStringLen(const OLECHAR* text, UINT length);
BSTR SysAllocStringByteLen(const char* bytes, UINT length);
void* CoTaskMemAlloc(size_t size);
void* HeapAlloc(size_t size);
// A block of the same heap that the failure injection never fails or counts, for what tests' fakes and tools keep;
// freed with HeapFree, so the free observer sees it too.
void* HeapAllocUncounted(size_t size);
void HeapFree(void* block);
// Hands a block that some other allocator is about to free to the free observer, so that it is searched too.
void ObserveFree(const void* block, size_t size);
// Creating a lock can fail for lack of memory; false then, and the section must not be used or deleted.
bool InitializeCriticalSection(CRITICAL_SECTION* section);

// Overwrites memory in a way the compiler may not remove.
void SecureZero(void* block, size_t size);

// Constructs a T on the seam-guarded heap; null when the allocation fails. Free with Delete.
template <class T, class... Args>
T* New(Args&&... args)
{
    if (InjectAllocationFailure(kAllocHeap))
        return nullptr;
    return new (std::nothrow) T(std::forward<Args>(args)...);
}

template <class T>
void Delete(T* object)
{
    delete object;
}

}  // namespace Platform
