#include "agent/soft/Responder.h"

#include <algorithm>
#include <random>

namespace SoftAgent {

bool CRunStatus::RequestWake(ULONG why)
{
    ULONG none = kReasonNone;
    return reason.compare_exchange_strong(none, why);
}

bool CRecentTransactions::Seen(uint64_t key)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (std::find(m_ring.begin(), m_ring.end(), key) != m_ring.end())
        return true;
    if (m_ring.size() < m_nCapacity) {
        m_ring.push_back(key);
    } else {
        m_ring[m_nNext] = key;
        m_nNext = (m_nNext + 1) % m_nCapacity;
    }
    return false;
}

CResponder::CResponder(AgentHandle agent, std::vector<CRule> rules, std::shared_ptr<CRunStatus> status,
                       std::shared_ptr<CEventSink> events, std::shared_ptr<CCounterSet> counters)
    : m_hAgent(agent),
      m_rules(std::move(rules)),
      m_status(std::move(status)),
      m_events(std::move(events)),
      m_counters(std::move(counters)),
      m_nTagSalt(std::random_device{}() * 0x100000001ull + std::random_device{}()),
      m_recent(kRecentTransactions)
{
}

void CResponder::Handle(CSipMessage& request, const CPeer& from, unsigned stripe, std::string& reply)
{
    reply.clear();
    std::string method = request.Method();
    const CRule* rule = nullptr;
    for (const CRule& r : m_rules) {
        if (r.method == method) {
            rule = &r;
            break;
        }
    }
    if (!rule) {
        m_counters->Add(stripe, kCountDroppedUnmatched);
        return;
    }
    bool repeat = m_recent.Seen(TransactionKey(request));
    std::string callId = m_events->Wanted() ? request.CallId() : std::string();
    if (!BuildResponse(request, rule->document, from, m_nTagSalt, reply)) {
        reply.clear();
        m_counters->Add(stripe, kCountDroppedMalformed);
        return;
    }
    ULONG code = static_cast<ULONG>(rule->document.statusCode);
    if (repeat) {
        m_counters->Add(stripe, kCountRetransmissionsAnswered);
        PostEvent(*m_events, m_hAgent, EventKind::InviteReanswered, code, callId);
        return;
    }
    m_counters->Add(stripe, kCountInvitesAnswered);
    bool first = m_status->RequestWake(kReasonFilterMatch);
    PostEvent(*m_events, m_hAgent, EventKind::InviteAnswered, code, callId);
    if (first)
        PostEvent(*m_events, m_hAgent, EventKind::WakeRequested, kReasonFilterMatch, method + " from " + from.address);
}

bool AnswerNoTarget(CSipMessage& request, const CPeer& from, uint64_t tagSalt, std::string& reply)
{
    static const CResponseDocument kNotFound = [] {
        static const char kText[] = "SIP/2.0 404 Not Found\r\n";
        CResponseDocument document;
        ParseDocument(kText, sizeof(kText) - 1, 0, 0, document);
        return document;
    }();
    reply.clear();
    if (!request.IsRequest() || request.Method() == "ACK")
        return false;
    if (!BuildResponse(request, kNotFound, from, tagSalt, reply)) {
        reply.clear();
        return false;
    }
    return true;
}

}  // namespace SoftAgent
