// The replacement operator new and delete. Each block carries its requested size in front, so the observer sees
// exactly what was asked for, never the allocator's slack, which may still hold whatever an earlier block left.
#include "tests/hardening/FreeWatch.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<FreeWatch::Observer> g_observer{nullptr};
std::atomic<void*> g_context{nullptr};
thread_local bool t_observing = false;

struct alignas(16) CPrefix {
    std::size_t size;
};

// Null when there is no memory and no new-handler; a new-handler may throw.
void* Allocate(std::size_t size)
{
    if (size > static_cast<std::size_t>(-1) - sizeof(CPrefix))
        return nullptr;
    for (;;) {
        if (void* raw = std::malloc(sizeof(CPrefix) + size)) {
            static_cast<CPrefix*>(raw)->size = size;
            return static_cast<CPrefix*>(raw) + 1;
        }
        std::new_handler handler = std::get_new_handler();
        if (!handler)
            return nullptr;
        handler();
    }
}

void* AllocateOrThrow(std::size_t size)
{
    void* block = Allocate(size);
    if (!block)
        throw std::bad_alloc();
    return block;
}

void Free(void* block) noexcept
{
    if (!block)
        return;
    CPrefix* prefix = static_cast<CPrefix*>(block) - 1;
    FreeWatch::Observer observer = g_observer.load();
    if (observer && !t_observing) {
        t_observing = true;
        observer(block, prefix->size, g_context.load());
        t_observing = false;
    }
    std::free(prefix);
}

}  // namespace

namespace FreeWatch {

void SetObserver(Observer observer, void* context)
{
    g_context.store(context);
    g_observer.store(observer);
}

}  // namespace FreeWatch

void* operator new(std::size_t size)
{
    return AllocateOrThrow(size);
}
void* operator new[](std::size_t size)
{
    return AllocateOrThrow(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept
{
    return operator new(size, tag);
}
void operator delete(void* block) noexcept
{
    Free(block);
}
void operator delete[](void* block) noexcept
{
    Free(block);
}
void operator delete(void* block, std::size_t) noexcept
{
    Free(block);
}
void operator delete[](void* block, std::size_t) noexcept
{
    Free(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept
{
    Free(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept
{
    Free(block);
}
