// What an engine and its agents count: the totals a host reads (CCounters) and the striped set they are kept in,
// so that answering threads never share a cache line. The engine keeps one set for what it sees before a message
// is routed (reads, malformed bytes, connections) and each tenant one for what its own agents do.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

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
    uint64_t connectionsClosed = 0;   // closed for bad framing or by the peer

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
    kCounterCount
};

// Counters striped per thread. The engine's own set has a stripe for each answering thread; a tenant's, which
// thousands of tenants each hold, has a few.
class CCounterSet {
public:
    static constexpr unsigned kMaxStripes = 16;
    explicit CCounterSet(unsigned stripes = kMaxStripes);
    CCounterSet(const CCounterSet&) = delete;
    CCounterSet& operator=(const CCounterSet&) = delete;

    void Add(unsigned stripe, CounterId id, uint64_t n = 1)
    {
        m_stripes[stripe % m_nStripes].values[id].fetch_add(n, std::memory_order_relaxed);
    }
    CCounters Snapshot() const;

private:
    struct alignas(64) CStripe {
        std::atomic<uint64_t> values[kCounterCount] = {};
    };
    unsigned m_nStripes;
    std::unique_ptr<CStripe[]> m_stripes;
};

}  // namespace SoftAgent
