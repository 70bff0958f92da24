/*
 * Turns counters that many threads bump at once into plain totals, and merges such totals. Writers
 * touch one slot of one stripe; a reader calls Snapshot, which sums the stripes without a lock and
 * returns an ordinary struct that CCounters::Add can fold into others. A new count needs its
 * enumerator, its field, and a line in both functions here, since nothing checks that they agree.
 */
#include "agent/soft/Counters.h"

namespace SoftAgent {

// Plain additions, not atomic, so a total shared between threads needs the caller's lock. The
// dropped field is added like the rest and stays the sum of its parts as long as it was so on both
// sides.
void CCounters::Add(const CCounters& o)
{
    received += o.received;
    dropped += o.dropped;
    droppedMalformed += o.droppedMalformed;
    droppedOversized += o.droppedOversized;
    droppedUnmatched += o.droppedUnmatched;
    droppedStray += o.droppedStray;
    droppedNoTarget += o.droppedNoTarget;
    droppedOverBudget += o.droppedOverBudget;
    answeredNoTarget += o.answeredNoTarget;
    keepalivesReceived += o.keepalivesReceived;
    invitesAnswered += o.invitesAnswered;
    answeredWithoutWake += o.answeredWithoutWake;
    requestsAnswered += o.requestsAnswered;
    retransmissionsAnswered += o.retransmissionsAnswered;
    acksAbsorbed += o.acksAbsorbed;
    requestsSent += o.requestsSent;
    requestRetransmissions += o.requestRetransmissions;
    keepalivesSent += o.keepalivesSent;
    registrations += o.registrations;
    challenges += o.challenges;
    sendErrors += o.sendErrors;
    connectionsAccepted += o.connectionsAccepted;
    connectionsRefused += o.connectionsRefused;
    connectionsClosed += o.connectionsClosed;
}

// Clamps to 1..16: 0 becomes 1, so the modulo in Add never divides by zero, and 100 becomes 16.
// The array's size reads m_nStripes, which must therefore stay declared before m_stripes.
CCounterSet::CCounterSet(unsigned stripes)
    : m_nStripes(stripes == 0 ? 1 : (stripes > kMaxStripes ? kMaxStripes : stripes)),
      m_stripes(new CStripe[m_nStripes])
{
}

// Writers may go on during the walk, so the counts need not belong to one instant.
CCounters CCounterSet::Snapshot() const
{
    uint64_t sum[kCounterCount] = {};
    for (unsigned s = 0; s < m_nStripes; ++s) {
        for (unsigned i = 0; i < kCounterCount; ++i)
            sum[i] += m_stripes[s].values[i].load(std::memory_order_relaxed);
    }
    CCounters c;
    c.received = sum[kCountReceived];
    c.droppedMalformed = sum[kCountDroppedMalformed];
    c.droppedOversized = sum[kCountDroppedOversized];
    c.droppedUnmatched = sum[kCountDroppedUnmatched];
    c.droppedStray = sum[kCountDroppedStray];
    c.droppedNoTarget = sum[kCountDroppedNoTarget];
    c.droppedOverBudget = sum[kCountDroppedOverBudget];
    c.answeredNoTarget = sum[kCountAnsweredNoTarget];
    // No slot exists for dropped; deriving it from the values just read keeps it equal to its
    // parts even while writers run.
    c.dropped = c.droppedMalformed + c.droppedOversized + c.droppedUnmatched + c.droppedStray + c.droppedNoTarget +
                c.droppedOverBudget;
    c.keepalivesReceived = sum[kCountKeepalivesReceived];
    c.invitesAnswered = sum[kCountInvitesAnswered];
    c.answeredWithoutWake = sum[kCountAnsweredWithoutWake];
    c.requestsAnswered = sum[kCountRequestsAnswered];
    c.retransmissionsAnswered = sum[kCountRetransmissionsAnswered];
    c.acksAbsorbed = sum[kCountAcksAbsorbed];
    c.requestsSent = sum[kCountRequestsSent];
    c.requestRetransmissions = sum[kCountRequestRetransmissions];
    c.keepalivesSent = sum[kCountKeepalivesSent];
    c.registrations = sum[kCountRegistrations];
    c.challenges = sum[kCountChallenges];
    c.sendErrors = sum[kCountSendErrors];
    c.connectionsAccepted = sum[kCountConnectionsAccepted];
    c.connectionsRefused = sum[kCountConnectionsRefused];
    c.connectionsClosed = sum[kCountConnectionsClosed];
    return c;
}

}  // namespace SoftAgent
