// What an agent reports to its host as it works: the kinds of event, the event itself, and the sink that hands
// events to the host's callback or keeps them for it to wait on. Each tenant of an engine has its own sink.
#pragma once

#include "agent/NetAgent.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace SoftAgent {

enum class EventKind {
    Started,               // detail: "UDP 127.0.0.1:40000", the transport and the local address in use
    RequestSent,           // value: CSeq
    RequestRetransmitted,  // value: CSeq
    Challenged,            // value: 401 or 407; detail: the realm
    Registered,            // value: the granted expiry in seconds
    KeepaliveSent,
    InviteAnswered,        // value: the status code sent; detail: the Call-ID; from: the caller (see CEvent)
    InviteReanswered,      // a retransmission answered again with the same response
    WakeRequested,         // value: the Reason
    // A later call that would have woken the host (a new transaction), the reason being latched since the first:
    // a sleep proxy wakes the host again with it while the host has not come back. value: the Reason of this call.
    WakeRepeated,
    RegistrationFailed,    // value: the generator's ErrorCode (once per run of failures that cost the registration)
    RetryScheduled,        // value: the ErrorCode of a failure; detail: "in 30000 ms", when it is tried again
    Unregistered,          // value: 1 when the registrar confirmed the removal of our binding, 0 otherwise
    Stopped,
};
const char* EventKindName(EventKind kind);

struct CEvent {
    EventKind kind = EventKind::Started;
    AgentHandle agent = 0;
    ULONG value = 0;
    std::string detail;
    // InviteAnswered only: the request's From value as it came (untrusted), cut at kMaxEventFromBytes.
    std::string from;
};
constexpr size_t kMaxEventFromBytes = 512;

// Delivers events to the host's callback or queue; shared by a tenant and its runs, so that a run that outlives
// its tenant's last call still has somewhere to post.
class CEventSink {
public:
    CEventSink(std::function<void(const CEvent&)> callback, size_t limit);
    CEventSink(const CEventSink&) = delete;
    CEventSink& operator=(const CEventSink&) = delete;

    bool Wanted() const { return m_bWanted; }
    void Post(CEvent event);
    // Takes the oldest queued event, waiting up to timeoutMs for one.
    bool Wait(CEvent& event, unsigned timeoutMs);

private:
    std::function<void(const CEvent&)> m_callback;
    size_t m_nLimit;
    bool m_bWanted;
    std::mutex m_lock;
    std::condition_variable m_posted;
    // Made on first use: a tenant whose events go to a callback (the daemon's thousands) never pays for one.
    std::unique_ptr<std::deque<CEvent>> m_queue;
};

// Posts one event when the host wants events at all, so that a run builds no detail text for nobody.
void PostEvent(CEventSink& sink, AgentHandle agent, EventKind kind, ULONG value, std::string detail = std::string());

}  // namespace SoftAgent
