/*
 * Wraps allocation, lock creation and sleep so that a chosen request can be made to fail, a freed
 * block observed or a wait replaced. The counted wrappers ask InjectAllocationFailure first and
 * reach the system only if it says no. Settings, counters and hooks are shared by the whole
 * process.
 */
#include "platform/Seams.h"

#include <atomic>
#include <cstdint>
#include <cstring>

namespace Platform {
namespace {

std::atomic<unsigned> g_failMask{0};
std::atomic<unsigned> g_failNth{0};
std::atomic<bool> g_failOnward{false};
std::atomic<unsigned> g_attempted{0};
std::atomic<unsigned> g_failed{0};

std::atomic<FreeObserver> g_freeObserver{nullptr};
std::atomic<void*> g_freeContext{nullptr};
std::atomic<SleepHook> g_sleepHook{nullptr};
std::atomic<void*> g_sleepContext{nullptr};

// Heap blocks carry their size in front, so that the free observer can see the whole block.
struct alignas(16) HeapPrefix {
    // The size asked for, without the prefix. The struct's alignment pads the prefix to 16 bytes,
    // so the caller's block keeps the 16-byte alignment of the raw one, if it had it.
    size_t size;
};

}  // namespace

void FailAllocations(unsigned kindMask, unsigned nth, bool onward)
{
    // Zero switches injection off while the other settings change; the real nth is stored last.
    g_failNth.store(0);
    g_attempted.store(0);
    g_failed.store(0);
    g_failOnward.store(onward);
    g_failMask.store(kindMask);
    g_failNth.store(nth);
}

void ResetAllocationFailures()
{
    FailAllocations(0, 0, false);
}

unsigned AllocationsAttempted()
{
    return g_attempted.load();
}

unsigned AllocationsFailed()
{
    return g_failed.load();
}

bool InjectAllocationFailure(AllocKind kind)
{
    unsigned nth = g_failNth.load(std::memory_order_relaxed);
    // Requests made while injection is off, or of a kind outside the mask, are not counted.
    if (nth == 0 || (g_failMask.load(std::memory_order_relaxed) & kind) == 0)
        return false;
    unsigned index = g_attempted.fetch_add(1) + 1;
    // With nth 3, requests 1 and 2 pass and 3 fails; request 4 fails only if onward is set.
    bool fail = g_failOnward.load() ? index >= nth : index == nth;
    if (fail)
        g_failed.fetch_add(1);
    return fail;
}

void SetHeapFreeObserver(FreeObserver observer, void* context)
{
    // The context goes in first, so that a thread that finds the new observer finds its context
    // too.
    g_freeContext.store(context);
    g_freeObserver.store(observer);
}

void SetSleepHook(SleepHook hook, void* context)
{
    g_sleepContext.store(context);
    g_sleepHook.store(hook);
}

void Sleep(DWORD milliseconds)
{
    SleepHook hook = g_sleepHook.load();
    if (hook) {
        // The hook takes the place of the wait; no real sleep follows.
        hook(milliseconds, g_sleepContext.load());
        return;
    }
    ::Sleep(milliseconds);
}

BSTR SysAllocString(const OLECHAR* text)
{
    if (InjectAllocationFailure(kAllocBstr))
        return nullptr;
    return ::SysAllocString(text);
}

BSTR SysAllocStringLen(const OLECHAR* text, UINT length)
{
    if (InjectAllocationFailure(kAllocBstr))
        return nullptr;
    return ::SysAllocStringLen(text, length);
}

BSTR SysAllocStringByteLen(const char* bytes, UINT length)
{
    if (InjectAllocationFailure(kAllocBstr))
        return nullptr;
    return ::SysAllocStringByteLen(bytes, length);
}

void* CoTaskMemAlloc(size_t size)
{
    if (InjectAllocationFailure(kAllocTaskMem))
        return nullptr;
    return ::CoTaskMemAlloc(size);
}

void* HeapAlloc(size_t size)
{
    if (InjectAllocationFailure(kAllocHeap))
        return nullptr;
    return HeapAllocUncounted(size);
}

// Skips the injection check, so these blocks do not shift which counted request fails. HeapFree
// takes them like any other.
void* HeapAllocUncounted(size_t size)
{
    // The prefix must not wrap the size round to a small block.
    if (size > SIZE_MAX - sizeof(HeapPrefix))
        return nullptr;
    void* raw = ::operator new(sizeof(HeapPrefix) + size, std::nothrow);
    if (!raw)
        return nullptr;
    static_cast<HeapPrefix*>(raw)->size = size;
    // The caller gets the address just past the prefix, and HeapFree steps back by the same
    // amount; only blocks made here may go to it.
    return static_cast<HeapPrefix*>(raw) + 1;
}

void HeapFree(void* block)
{
    if (!block)
        return;
    HeapPrefix* prefix = static_cast<HeapPrefix*>(block) - 1;
    // Called before the delete, while the block's contents can still be read.
    if (FreeObserver observer = g_freeObserver.load())
        observer(block, prefix->size, g_freeContext.load());
    ::operator delete(prefix);
}

// Reports a block to the same observer but frees nothing.
void ObserveFree(const void* block, size_t size)
{
    if (FreeObserver observer = g_freeObserver.load())
        observer(block, size, g_freeContext.load());
}

bool InitializeCriticalSection(CRITICAL_SECTION* section)
{
    if (InjectAllocationFailure(kAllocLock))
        return false;
    return ::InitializeCriticalSectionAndSpinCount(section, 0) != FALSE;
}

void SecureZero(void* block, size_t size)
{
    // Writes through volatile are kept even when the block is freed straight afterwards and never
    // read again.
    volatile unsigned char* p = static_cast<volatile unsigned char*>(block);
    while (size--)
        *p++ = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

}  // namespace Platform
