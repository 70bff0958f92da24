#include "agent/soft/RegisterSchedule.h"

#include <vector>

namespace SoftAgent {

bool CRegisterSchedule::Start(Due due)
{
    m_due = std::move(due);
    try {
        m_thread = std::thread([this] { Run(); });
    } catch (...) {
        return false;
    }
    return true;
}

void CRegisterSchedule::Stop()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_bStop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void CRegisterSchedule::Set(uint64_t id, TimePoint next)
{
    bool earliest = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        auto at = m_at.find(id);
        if (at != m_at.end()) {
            if (at->second == next)
                return;
            m_schedule.erase({at->second, id});
            m_at.erase(at);
        }
        if (next == TimePoint::max())
            return;
        try {
            m_schedule.insert({next, id});
            m_at[id] = next;
        } catch (const std::bad_alloc&) {
            m_schedule.erase({next, id});
            return;
        }
        earliest = m_schedule.begin()->second == id;
    }
    if (earliest)
        m_wake.notify_one();
}

void CRegisterSchedule::Run()
{
    // Each wake handles at most this many runs before it looks at the schedule again.
    constexpr size_t kBatch = 256;
    std::vector<uint64_t> due;
    std::unique_lock<std::mutex> guard(m_lock);
    while (!m_bStop) {
        if (m_schedule.empty()) {
            m_wake.wait(guard);
            continue;
        }
        auto now = CRegisterClient::Clock::now();
        // A copy: the entry may go while the thread waits.
        const TimePoint next = m_schedule.begin()->first;
        if (next > now) {
            m_wake.wait_until(guard, next);
            continue;
        }
        due.clear();
        while (!m_schedule.empty() && m_schedule.begin()->first <= now && due.size() < kBatch) {
            due.push_back(m_schedule.begin()->second);
            m_at.erase(m_schedule.begin()->second);
            m_schedule.erase(m_schedule.begin());
        }
        guard.unlock();
        for (uint64_t id : due)
            m_due(id, now);
        guard.lock();
    }
}

}  // namespace SoftAgent
