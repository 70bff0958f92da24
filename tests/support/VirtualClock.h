// A virtual clock for the sleep seam: sleeps return at once and add up, so that waits of a minute take none.
#pragma once

#include "platform/Seams.h"

#include <atomic>
#include <functional>

class CVirtualClock {
public:
    CVirtualClock() { Platform::SetSleepHook(&CVirtualClock::OnSleep, this); }
    ~CVirtualClock() { Platform::SetSleepHook(nullptr, nullptr); }
    CVirtualClock(const CVirtualClock&) = delete;
    CVirtualClock& operator=(const CVirtualClock&) = delete;

    unsigned long long ElapsedMs() const { return m_elapsed.load(); }
    unsigned Sleeps() const { return m_sleeps.load(); }
    // Runs on every sleep, after the clock has advanced (for example to let a fake agent finish a stop).
    void OnEachSleep(std::function<void(unsigned long long elapsedMs)> action) { m_action = std::move(action); }

private:
    static void OnSleep(DWORD ms, void* context)
    {
        CVirtualClock* self = static_cast<CVirtualClock*>(context);
        unsigned long long now = self->m_elapsed.fetch_add(ms) + ms;
        self->m_sleeps.fetch_add(1);
        if (self->m_action)
            self->m_action(now);
    }
    std::atomic<unsigned long long> m_elapsed{0};
    std::atomic<unsigned> m_sleeps{0};
    std::function<void(unsigned long long)> m_action;
};
