// What an engine and its agents count: the totals a host reads (CCounters) and the striped set they are kept in,
// so that answering threads never share a cache line. The engine keeps one set for what it sees before a message
// is routed (reads, malformed bytes, connections) and each tenant one for what its own agents do.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace SoftAgent {

struct CCounters {
    uint64_t received = 0;          // datagrams and stream messages read
    uint64_t dropped = 0;           // the sum of the six below
    uint64_t droppedMalformed = 0;  // not a parseable SIP message, or missing what a message must carry
    uint64_t droppedOversized = 0;
    uint64_t droppedUnmatched = 0;  // requests to an agent that no filter of it matched
    uint64_t droppedStray = 0;      // responses to no request of ours
    uint64_t droppedNoTarget = 0;   // requests for no agent, not answered (over the budget for such answers)
    uint64_t droppedOverBudget = 0;  // requests for an agent past its answers per second
    uint64_t answeredNoTarget = 0;  // requests for no agent, answered 404
    uint64_t keepalivesReceived = 0;
    uint64_t invitesAnswered = 0;   // new transactions answered with a filter's document
    uint64_t answeredWithoutWake = 0;  // of those, the ones that could not wake: not the registered contact's
                                       // parameter, or not from where the registrar sends calls
    uint64_t requestsAnswered = 0;  // new transactions answered with the agent's own status (OPTIONS 200, 481...)
    uint64_t retransmissionsAnswered = 0;
    uint64_t acksAbsorbed = 0;
    uint64_t requestsSent = 0;      // new REGISTER requests
    uint64_t requestRetransmissions = 0;
    uint64_t keepalivesSent = 0;
    uint64_t registrations = 0;     // 2xx answers to our REGISTER
    uint64_t challenges = 0;
    uint64_t sendErrors = 0;
    uint64_t connectionsAccepted = 0;
    uint64_t connectionsRefused = 0;  // over the connection limit
    uint64_t connectionsClosed = 0;   // closed by the peer, for bad framing, or for the two below
    uint64_t connectionsClosedIdle = 0;  // accepted ones that brought nothing for the idle setting
    uint64_t connectionsClosedSlow = 0;  // a message not whole, or output not taken, within the slow setting

    // Adds every count of other to this one.
    void Add(const CCounters& other);
};

enum CounterId {
    kCountReceived,
    kCountDroppedMalformed,
    kCountDroppedOversized,
    kCountDroppedUnmatched,
    kCountDroppedStray,
    kCountDroppedNoTarget,
    kCountDroppedOverBudget,
    kCountAnsweredNoTarget,
    kCountKeepalivesReceived,
    kCountInvitesAnswered,
    kCountAnsweredWithoutWake,
    kCountRequestsAnswered,
    kCountRetransmissionsAnswered,
    kCountAcksAbsorbed,
    kCountRequestsSent,
    kCountRequestRetransmissions,
    kCountKeepalivesSent,
    kCountRegistrations,
    kCountChallenges,
    kCountSendErrors,
    kCountConnectionsAccepted,
    kCountConnectionsRefused,
    kCountConnectionsClosed,
    kCountConnectionsClosedIdle,
    kCountConnectionsClosedSlow,
    kCounterCount
};

// Counters striped per thread, so that threads counting for the same agent never write the same cache line. A
// stripe is made the first time a thread counts in it: a tenant, which thousands of tenants each hold and most of
// which only a thread or two ever touch, has only those; the first `stripes` are made at once.
class CCounterSet {
public:
    static constexpr unsigned kMaxStripes = 32;
    explicit CCounterSet(unsigned stripes = 1);
    ~CCounterSet();
    CCounterSet(const CCounterSet&) = delete;
    CCounterSet& operator=(const CCounterSet&) = delete;

    void Add(unsigned stripe, CounterId id, uint64_t n = 1)
    {
        CStripe* s = m_stripes[stripe % kMaxStripes].load(std::memory_order_acquire);
        if (!s)
            s = Make(stripe % kMaxStripes);
        s->values[id].fetch_add(n, std::memory_order_relaxed);
    }
    CCounters Snapshot() const;

private:
    struct alignas(64) CStripe {
        std::atomic<uint64_t> values[kCounterCount] = {};
    };
    // The stripe, made now if no thread made it first; stripe 0 when memory is short.
    CStripe* Make(unsigned stripe);

    std::atomic<CStripe*> m_stripes[kMaxStripes] = {};
};

// The totals over an engine's own set and every tenant's, past and present. The engine counts every message it
// reads, a tenant again those routed to it, so a tenant's reads are left out. Thread-safe.
class CCounterTotals {
public:
    explicit CCounterTotals(std::shared_ptr<CCounterSet> engine) : m_engine(std::move(engine)) {}
    CCounters Snapshot() const;
    // A tenant's counters join the totals while attached, and stay in them after.
    void Attach(const std::shared_ptr<CCounterSet>& tenant);
    void Detach(const std::shared_ptr<CCounterSet>& tenant);

private:
    std::shared_ptr<CCounterSet> m_engine;
    mutable std::mutex m_lock;
    std::vector<std::shared_ptr<CCounterSet>> m_tenants;
    CCounters m_retired;  // tenants detached
};

}  // namespace SoftAgent
