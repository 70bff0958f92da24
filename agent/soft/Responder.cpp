/*
 * Decides and builds what one agent sends back for a request, and whether the call should wake the
 * host. Both Handle overloads run the same course: pick a rule by method, take a token from
 * CAnswerBudget, ask CRecentTransactions whether the transaction is a repeat, build the reply,
 * then count, post events and request the wake. The overload for CFastInvite first checks that the
 * answer would be the rule's document and otherwise returns false, leaving the request to the full
 * one. Several threads may answer at once, so the shared state is either atomic or behind small
 * locks. AnswerNoTarget uses none of that state.
 */
#include "agent/soft/Responder.h"

#include "agent/soft/SipSyntax.h"
#include <osipparser2/osip_message.h>
#include <osipparser2/osip_port.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <random>

namespace SoftAgent {
namespace {

// Cuts the text to kMaxEventFromBytes, because its length is chosen by whoever sent the request.
// The text needs no terminating NUL, only size readable bytes, so it also serves the spans of the
// fast path.
std::string BoundedFrom(const char* text, size_t size)
{
    return std::string(text, std::min(size, kMaxEventFromBytes));
}

// The caller as the request names it, for a sleep proxy to tell its host who called.
std::string FromOf(const CSipMessage& request)
{
    // libosip2 allocates the text, so it is copied into a string before osip_free returns it to
    // the library's own allocator.
    char* text = nullptr;
    if (!request.Raw() || osip_from_to_str(request.Raw()->from, &text) != 0 || !text)
        return std::string();
    std::string from = BoundedFrom(text, std::strlen(text));
    osip_free(text);
    return from;
}

// Posts the event for a first answer: value carries the status code and detail the Call-ID. The
// strings are taken by value so that they can be moved into the event.
void PostAnswered(CEventSink& sink, AgentHandle agent, ULONG code, std::string callId, std::string from)
{
    if (!sink.Wanted())
        return;
    CEvent event;
    event.kind = EventKind::InviteAnswered;
    event.agent = agent;
    event.value = code;
    event.detail = std::move(callId);
    event.from = std::move(from);
    sink.Post(std::move(event));
}

}  // namespace

// Returns true to a single caller for as long as reason stays set. If two threads both read
// kReasonNone, the compare-exchange lets one store its reason; the other fails and gets false, and
// its reason is dropped.
bool CRunStatus::RequestWake(ULONG why)
{
    // Read first: every later call of a flood would otherwise write the line the host's reads share.
    ULONG none = kReasonNone;
    return reason.load() == kReasonNone && reason.compare_exchange_strong(none, why);
}

CRecentTransactions::CRecentTransactions(size_t capacity)
{
    // Zero is raised to one, so that every ring has at least one slot and the modulo in Seen never
    // divides by zero.
    if (capacity == 0)
        capacity = 1;
    // A capacity of 128 gives 128 / 8 = 16 shards of 8 keys. The share per shard is rounded up, so
    // the total may exceed what was asked: 17 gives 2 shards of 9, which is 18.
    m_nShards = std::max<size_t>(1, std::min(kMaxShards, capacity / kPerShard));
    m_nPerShard = (capacity + m_nShards - 1) / m_nShards;
    m_shards.reset(new CShard[m_nShards]);
}

// The search and the insertion happen under one hold of the shard's lock, so when two threads
// bring the same new key at once, just one of them gets false and treats the request as new.
bool CRecentTransactions::Seen(uint64_t key)
{
    CShard& shard = ShardOf(key);
    std::lock_guard<std::mutex> guard(shard.lock);
    if (std::find(shard.ring.begin(), shard.ring.end(), key) != shard.ring.end())
        return true;
    if (shard.ring.size() < m_nPerShard) {
        shard.ring.push_back(key);
    } else {
        // Once the ring is full, next points at its oldest key. With 8 slots the ninth key
        // replaces slot 0 and next becomes 1. A key that is found again is not moved, so a repeat
        // does not prolong its stay.
        shard.ring[shard.next] = key;
        shard.next = (shard.next + 1) % m_nPerShard;
    }
    return false;
}

bool CRecentTransactions::Contains(uint64_t key)
{
    CShard& shard = ShardOf(key);
    std::lock_guard<std::mutex> guard(shard.lock);
    return std::find(shard.ring.begin(), shard.ring.end(), key) != shard.ring.end();
}

// The slice is a 128th of the second's pool, held between 1 and 1024: 1000 per second gives slices
// of 7, and 100 gives 1. An unlimited budget allocates no slices, so Take must return before it
// indexes them.
CAnswerBudget::CAnswerBudget(unsigned perSecond)
    : m_nPerSecond(perSecond),
      // Small enough that the threads together strand little of a second's pool, large enough that a thread
      // comes to the pool's lock rarely at high budgets.
      m_nSliceSize(std::max(1u, std::min(1024u, perSecond / (4 * kSlices)))),
      m_slices(perSecond == kUnlimited ? nullptr : new CSlice[kSlices])
{
}

// Spends a token of the stripe's slice and goes to the pool only when the slice is empty. The
// pool's lock is taken inside a slice's lock and never the other way round, which rules out a
// deadlock between the two. A budget of 0 refuses every call.
bool CAnswerBudget::Take(unsigned stripe, Clock::time_point now)
{
    if (m_nPerSecond == kUnlimited)
        return true;
    const int64_t second = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    CSlice& slice = m_slices[stripe % kSlices];
    std::lock_guard<std::mutex> guard(slice.lock);
    // A new second discards what is left of the old slice and clears spent, so that the stripe
    // asks the pool again.
    if (slice.second != second) {
        slice.second = second;
        slice.tokens = 0;
        slice.spent = false;
    }
    if (slice.tokens == 0) {
        if (slice.spent)
            return false;
        std::lock_guard<std::mutex> pool(m_poolLock);
        if (m_nPoolSecond != second) {
            m_nPoolSecond = second;
            m_nPool = m_nPerSecond;
        }
        // The last slice of a second may be a short one: with slices of 7 and 6 tokens left in the
        // pool, the stripe gets 6 and the pool drops to 0.
        slice.tokens = std::min(m_nSliceSize, m_nPool);
        m_nPool -= slice.tokens;
        if (slice.tokens == 0) {
            // Remembered until the second changes, so that further calls on this stripe are
            // refused without taking the pool's lock.
            slice.spent = true;
            return false;
        }
    }
    --slice.tokens;
    return true;
}

// The salt mixes two draws of the random device into 64 bits and then stays fixed for the life of
// the responder. It goes into the To tag, so a new salt between a request and its retransmission
// would give the two different tags.
CResponder::CResponder(AgentHandle agent, std::vector<CRule> rules, std::shared_ptr<CRunStatus> status,
                       std::shared_ptr<CEventSink> events, std::shared_ptr<CCounterSet> counters,
                       unsigned answersPerSecond)
    : m_hAgent(agent),
      m_rules(std::move(rules)),
      m_status(std::move(status)),
      m_events(std::move(events)),
      m_counters(std::move(counters)),
      m_nTagSalt(std::random_device{}() * 0x100000001ull + std::random_device{}()),
      m_recent(kRecentTransactions),
      m_budget(answersPerSecond)
{
}

void CResponder::Handle(CSipMessage& request, const CPeer& from, unsigned stripe, bool wakeAllowed,
                        std::string& reply, CEvent* wakeEvent, bool* wake)
{
    reply.clear();
    if (wake)
        *wake = false;
    // A request dropped here is not yet in m_recent. Its retransmission, if a token is left by
    // then, counts as new and can still wake the host.
    if (!m_budget.Take(stripe)) {
        m_counters->Add(stripe, kCountDroppedOverBudget);
        return;
    }
    std::string method = request.Method();
    const CRule* rule = nullptr;
    // The first rule for a method wins; a later one with the same method is never reached.
    for (const CRule& r : m_rules) {
        if (r.method == method) {
            rule = &r;
            break;
        }
    }
    CAnswerInput input;
    input.contact = &m_contact;
    input.filterMatched = rule != nullptr;
    input.wakeSourceAllowed = wakeAllowed;
    // A CANCEL is looked up under the key of the INVITE it would cancel. Contains is used because
    // Seen would record that INVITE as answered, and the INVITE itself would then pass for a
    // repeat.
    if (method == "CANCEL")
        input.cancelMatchesInvite = m_recent.Contains(CancelledInviteKey(request));
    CAnswer answer = DecideAnswer(request, input);
    // Absorbed requests leave before Seen, so they take no room in the ring of recent
    // transactions, though they have used a token.
    if (answer.kind == AnswerKind::Absorb) {
        m_counters->Add(stripe, kCountAcksAbsorbed);
        return;
    }
    bool repeat = m_recent.Seen(TransactionKey(request));
    std::string callId = m_events->Wanted() ? request.CallId() : std::string();
    // The caller goes into the event for a first answer alone, so the text is not produced for
    // repeats, for other kinds of answer or when nobody wants events.
    std::string caller =
        m_events->Wanted() && !repeat && answer.kind == AnswerKind::Document ? FromOf(request) : std::string();
    // A Document answer counts as built only when there is a rule, which is what allows rule to be
    // dereferenced further down.
    bool built = answer.kind == AnswerKind::Document
                     ? rule && BuildResponse(request, rule->document, from, m_nTagSalt, reply)
                     : BuildAnswer(request, answer, from, m_nTagSalt, reply);
    if (!built) {
        reply.clear();
        m_counters->Add(stripe, kCountDroppedMalformed);
        return;
    }
    if (answer.kind == AnswerKind::Status) {
        m_counters->Add(stripe, repeat ? kCountRetransmissionsAnswered : kCountRequestsAnswered);
        return;
    }
    ULONG code = static_cast<ULONG>(rule->document.statusCode);
    // A repeat is answered again but returns before the wake, so a caller's retransmissions
    // neither request a wake nor post a wake event.
    if (repeat) {
        m_counters->Add(stripe, kCountRetransmissionsAnswered);
        PostEvent(*m_events, m_hAgent, EventKind::InviteReanswered, code, callId);
        return;
    }
    m_counters->Add(stripe, kCountInvitesAnswered);
    // Such a call is counted twice on purpose of the totals: among the answered INVITEs and again
    // among those without a wake.
    if (!answer.wake) {
        m_counters->Add(stripe, kCountAnsweredWithoutWake);
        PostAnswered(*m_events, m_hAgent, code, callId, caller);
        return;
    }
    // The reason is stored before any event is posted, so it is already set when a listener reacts
    // to the event. The answer's event goes out ahead of the wake's.
    bool first = m_status->RequestWake(kReasonFilterMatch);
    PostAnswered(*m_events, m_hAgent, code, callId, caller);
    PostWake(first, method, from, wakeEvent, wake);
}

// Each return of false comes before reply, the budget, m_recent and the counters are touched, so
// the full path can start afresh with the same request. True means the request is dealt with, even
// if reply is empty because it was dropped.
bool CResponder::Handle(const CFastInvite& request, const CPeer& from, unsigned stripe, bool wakeAllowed,
                        std::string& reply, CEvent* wakeEvent, bool* wake)
{
    // DecideAnswer's choice for an INVITE, as far as it leads to the filter's document.
    const CRule* rule = nullptr;
    for (const CRule& r : m_rules) {
        if (r.method == "INVITE") {
            rule = &r;
            break;
        }
    }
    if (!rule || request.HasToTag())
        return false;
    // A null contact stands for an agent without a known one: the user check and the parameter
    // loop are then both skipped.
    const CContactIdentity* contact = m_contact.known ? &m_contact : nullptr;
    CTextSpan user = request.RequestUser();
    // The user is compared byte for byte, including case. A request with no user, or another one,
    // is left to the full path.
    if (contact && (user.size == 0 || contact->user.size() != user.size ||
                    std::memcmp(contact->user.data(), user.data, user.size) != 0))
        return false;
    // A missing or different contact parameter does not change the answer, only the wake: the
    // caller still gets the document, but the host is left asleep.
    bool sameParameters = true;
    for (size_t i = 0; contact && i < contact->params.size() && sameParameters; ++i) {
        CTextSpan value;
        const std::string& expected = contact->params[i].second;
        sameParameters = request.RequestUriParam(contact->params[i].first.c_str(), value) &&
                         EqualNoCase(value.data, value.size, expected.data(), expected.size());
    }
    bool wakes = sameParameters && wakeAllowed;

    reply.clear();
    if (wake)
        *wake = false;
    // The full path takes from the budget before it decides anything; this one only once the answer is its own,
    // so that a request it leaves to the full path is not counted twice.
    if (!m_budget.Take(stripe)) {
        m_counters->Add(stripe, kCountDroppedOverBudget);
        return true;
    }
    bool repeat = m_recent.Seen(request.TransactionKey());
    std::string callId = m_events->Wanted() ? std::string(request.CallId().data, request.CallId().size) : std::string();
    std::string caller =
        m_events->Wanted() && !repeat ? BoundedFrom(request.From().data, request.From().size) : std::string();
    // The answer is written in place: the reply keeps its capacity from one datagram to the next, so this takes
    // memory only while it grows to the largest answer yet.
    const CResponseDocument& document = rule->document;
    // AnswerBound gives the room that Build may fill, and Build returns the length it used or 0 on
    // failure. The second resize cuts the reply to that length, so no filler bytes are sent.
    reply.resize(request.AnswerBound(document, from));
    size_t length = request.Build(document, from, m_nTagSalt, &reply[0], reply.size());
    if (length == 0) {
        reply.clear();
        m_counters->Add(stripe, kCountDroppedMalformed);
        return true;
    }
    reply.resize(length);
    ULONG code = static_cast<ULONG>(document.statusCode);
    if (repeat) {
        m_counters->Add(stripe, kCountRetransmissionsAnswered);
        PostEvent(*m_events, m_hAgent, EventKind::InviteReanswered, code, callId);
        return true;
    }
    m_counters->Add(stripe, kCountInvitesAnswered);
    if (!wakes) {
        m_counters->Add(stripe, kCountAnsweredWithoutWake);
        PostAnswered(*m_events, m_hAgent, code, callId, caller);
        return true;
    }
    bool first = m_status->RequestWake(kReasonFilterMatch);
    PostAnswered(*m_events, m_hAgent, code, callId, caller);
    PostWake(first, "INVITE", from, wakeEvent, wake);
    return true;
}

// Without a listener nothing is posted and the caller's flag stays false, but RequestWake has
// already stored the reason. The event is handed over only when both pointers are given; with one
// of them missing it is posted at once.
void CResponder::PostWake(bool first, const std::string& method, const CPeer& from, CEvent* wakeEvent, bool* wake)
{
    if (!m_events->Wanted())
        return;
    // The host's reason stays the first one, but a sleep proxy must hear of every later call: the packets of the
    // first wake may have been lost, and only it knows whether the host came back since.
    EventKind kind = first ? EventKind::WakeRequested : EventKind::WakeRepeated;
    std::string detail = method + " from " + from.address;
    if (wakeEvent && wake) {
        wakeEvent->kind = kind;
        wakeEvent->agent = m_hAgent;
        wakeEvent->value = kReasonFilterMatch;
        wakeEvent->detail = std::move(detail);
        *wake = true;
        return;
    }
    PostEvent(*m_events, m_hAgent, kind, kReasonFilterMatch, std::move(detail));
}

bool AnswerNoTarget(CSipMessage& request, const CPeer& from, uint64_t tagSalt, std::string& reply)
{
    reply.clear();
    // A response must not be answered, or two ends could go on replying to each other.
    if (!request.IsRequest())
        return false;
    // As an agent that registers nothing would answer: every user taken for ours, no filter.
    CAnswer answer = DecideAnswer(request, CAnswerInput());
    if (answer.kind == AnswerKind::Absorb)
        return false;
    CSipUri target;
    // Covers requests addressed to the device itself, such as an OPTIONS whose URI has no user. An
    // INVITE is left out, so a call without a user gets 404.
    bool device = request.RequestUri(target) && target.user.empty() && request.Method() != "INVITE";
    bool kept = answer.why == AnswerWhy::NoDialog || answer.why == AnswerWhy::NoTransaction ||
                answer.why == AnswerWhy::UnsupportedUri || (device && answer.kind == AnswerKind::Status);
    if (!kept) {
        // Starting from a fresh CAnswer drops whatever else the decision had filled in, so nothing
        // of it reaches the 404.
        answer = CAnswer();
        answer.kind = AnswerKind::Status;
        answer.status = 404;
        answer.why = AnswerWhy::NotOurUser;
    }
    if (!BuildAnswer(request, answer, from, tagSalt, reply)) {
        reply.clear();
        return false;
    }
    return true;
}

}  // namespace SoftAgent
