// When each run's register client next has something to do, and the thread that drives them: it wakes at the
// earliest deadline and hands the runs that are due, a bounded batch at a time, to the engine. Thread-safe.
#pragma once

#include "agent/soft/RegisterClient.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

namespace SoftAgent {

class CRegisterSchedule {
public:
    using TimePoint = CRegisterClient::TimePoint;
    // Called on the schedule's thread, with no lock held, for each run whose deadline has come.
    using Due = std::function<void(uint64_t id, TimePoint now)>;

    CRegisterSchedule() = default;
    ~CRegisterSchedule() { Stop(); }
    CRegisterSchedule(const CRegisterSchedule&) = delete;
    CRegisterSchedule& operator=(const CRegisterSchedule&) = delete;

    // False when the thread cannot be started.
    bool Start(Due due);
    void Stop();
    // The run next has something to do at next (TimePoint::max(): nothing).
    void Set(uint64_t id, TimePoint next);
    void Remove(uint64_t id) { Set(id, TimePoint::max()); }

private:
    void Run();

    Due m_due;
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_bStop = false;
    std::set<std::pair<TimePoint, uint64_t>> m_schedule;  // earliest first
    std::unordered_map<uint64_t, TimePoint> m_at;
    std::thread m_thread;
};

}  // namespace SoftAgent
