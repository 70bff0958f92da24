#include "agent/soft/Events.h"

#include <chrono>

namespace SoftAgent {

const char* EventKindName(EventKind kind)
{
    switch (kind) {
    case EventKind::Started: return "started";
    case EventKind::RequestSent: return "request sent";
    case EventKind::RequestRetransmitted: return "request retransmitted";
    case EventKind::Challenged: return "challenged";
    case EventKind::Registered: return "registered";
    case EventKind::KeepaliveSent: return "keep-alive sent";
    case EventKind::InviteAnswered: return "INVITE answered";
    case EventKind::InviteReanswered: return "INVITE retransmission answered";
    case EventKind::WakeRequested: return "wake requested";
    case EventKind::WakeRepeated: return "wake repeated";
    case EventKind::RegistrationFailed: return "registration failed";
    case EventKind::RetryScheduled: return "retry scheduled";
    case EventKind::Unregistered: return "unregistered";
    case EventKind::Stopped: return "stopped";
    }
    return "event";
}

CEventSink::CEventSink(std::function<void(const CEvent&)> callback, size_t limit)
    : m_callback(std::move(callback)), m_nLimit(limit), m_bWanted(m_callback || limit > 0)
{
}

void CEventSink::Post(CEvent event)
{
    // Runs on the posting thread, without m_lock held.
    if (m_callback) {
        m_callback(event);
        return;
    }
    if (m_nLimit == 0)
        return;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_queue)
            m_queue.reset(new std::deque<CEvent>());
        // A full queue loses its oldest event: with a limit of 2 and A, B queued, posting C leaves
        // B, C.
        if (m_queue->size() >= m_nLimit)
            m_queue->pop_front();
        m_queue->push_back(std::move(event));
    }
    m_posted.notify_all();
}

bool CEventSink::Wait(CEvent& event, unsigned timeoutMs)
{
    std::unique_lock<std::mutex> guard(m_lock);
    auto queued = [this] { return m_queue && !m_queue->empty(); };
    // The predicate is tested before sleeping and after each wakeup, so an event posted earlier is
    // taken at once; on timeout event stays untouched.
    if (!m_posted.wait_for(guard, std::chrono::milliseconds(timeoutMs), queued))
        return false;
    event = std::move(m_queue->front());
    m_queue->pop_front();
    return true;
}

void PostEvent(CEventSink& sink, AgentHandle agent, EventKind kind, ULONG value, std::string detail)
{
    if (!sink.Wanted())
        return;
    CEvent event;
    event.kind = kind;
    event.agent = agent;
    event.value = value;
    event.detail = std::move(detail);
    sink.Post(std::move(event));
}

}  // namespace SoftAgent
