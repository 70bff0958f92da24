// The level up to which a message may pass without looking at the provider: a mirror of the held provider's
// fields that lets a filtered-out TraceMessage return after one load and one comparison, without the holder's
// lock. INT_MAX while no provider is held (so the next message goes on to create one), INT_MIN while the held
// provider is disabled or after the exit actions ran, the provider's level while it is enabled.
#pragma once

#include "platform/Platform.h"

#include <atomic>

namespace Trace {

// On a cache line of its own: every message reads it, and nothing written often may share the line.
struct alignas(64) CTraceGate {
    std::atomic<LONG> level;
};
extern CTraceGate g_traceGate;

inline bool PassesGate(LONG level)
{
    return level <= g_traceGate.level.load(std::memory_order_relaxed);
}

}  // namespace Trace
