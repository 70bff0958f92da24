#include "agent/soft/Counters.h"

#include <algorithm>
#include <new>

namespace SoftAgent {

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
    connectionsClosedIdle += o.connectionsClosedIdle;
    connectionsClosedSlow += o.connectionsClosedSlow;
}

CCounterSet::CCounterSet(unsigned stripes)
{
    // Stripe 0 always exists: the one a stripe falls back on.
    unsigned eager = stripes == 0 ? 1 : (stripes > kMaxStripes ? kMaxStripes : stripes);
    for (unsigned s = 0; s < eager; ++s)
        m_stripes[s].store(new CStripe(), std::memory_order_relaxed);
}

CCounterSet::~CCounterSet()
{
    for (auto& stripe : m_stripes)
        delete stripe.load(std::memory_order_relaxed);
}

CCounterSet::CStripe* CCounterSet::Make(unsigned stripe)
{
    CStripe* made = new (std::nothrow) CStripe();
    if (!made)
        return m_stripes[0].load(std::memory_order_acquire);
    CStripe* expected = nullptr;
    if (m_stripes[stripe].compare_exchange_strong(expected, made, std::memory_order_acq_rel))
        return made;
    delete made;
    return expected;
}

CCounters CCounterSet::Snapshot() const
{
    uint64_t sum[kCounterCount] = {};
    for (const auto& stripe : m_stripes) {
        const CStripe* s = stripe.load(std::memory_order_acquire);
        for (unsigned i = 0; s && i < kCounterCount; ++i)
            sum[i] += s->values[i].load(std::memory_order_relaxed);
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
    c.connectionsClosedIdle = sum[kCountConnectionsClosedIdle];
    c.connectionsClosedSlow = sum[kCountConnectionsClosedSlow];
    return c;
}

namespace {

CCounters TenantShare(const CCounterSet& tenant)
{
    CCounters counters = tenant.Snapshot();
    counters.received = 0;
    return counters;
}

}  // namespace

CCounters CCounterTotals::Snapshot() const
{
    CCounters total = m_engine->Snapshot();
    std::lock_guard<std::mutex> guard(m_lock);
    total.Add(m_retired);
    for (const auto& tenant : m_tenants)
        total.Add(TenantShare(*tenant));
    return total;
}

void CCounterTotals::Attach(const std::shared_ptr<CCounterSet>& tenant)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_tenants.push_back(tenant);
}

void CCounterTotals::Detach(const std::shared_ptr<CCounterSet>& tenant)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = std::find(m_tenants.begin(), m_tenants.end(), tenant);
    if (it == m_tenants.end())
        return;
    m_retired.Add(TenantShare(**it));
    m_tenants.erase(it);
}

}  // namespace SoftAgent
