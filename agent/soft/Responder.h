// The answering logic of one running agent, with no socket: a request routed to the agent in, the response bytes
// out (or nothing), and the wake decided. Also the answer for a request that is for no agent at all.
#pragma once

#include "agent/soft/Counters.h"
#include "agent/soft/Events.h"
#include "agent/soft/FastInvite.h"
#include "agent/soft/MethodAnswers.h"
#include "agent/soft/Options.h"
#include "agent/soft/SipMessages.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace SoftAgent {

// What a run reports back to its agent record; shared between them, so the record reads it without a lock.
struct CRunStatus {
    std::atomic<ULONG> state{kAgentStopped};
    std::atomic<ULONG> reason{kReasonNone};
    std::atomic<ULONG> generatorState{kGeneratorIdle};
    std::atomic<ULONG> generatorError{0};
    std::atomic<ULONG> granted{0};

    // The host is roused once, for the first reason: until a new start, a later one (a registrar closing its
    // connection after the call that woke the host, say) must not change what the host is told when it asks.
    bool RequestWake(ULONG reason);
};

// A filter as a run keeps it: the method it matches and the document it answers with.
struct CRule {
    std::string method;
    CResponseDocument document;
};

// Transactions one agent answered lately, to tell a retransmission from a new request whichever thread reads it.
// Small and per agent: a flood of new transactions at one agent pushes out only that agent's memory. Kept in
// shards by key, each a ring of its own, so that threads answering different transactions rarely meet on a lock;
// a key and its retransmissions always fall in the same shard.
class CRecentTransactions {
public:
    static constexpr size_t kMaxShards = 16;
    static constexpr size_t kPerShard = 8;  // a capacity below twice this keeps one ring, oldest out first

    explicit CRecentTransactions(size_t capacity);
    // True when key was seen before; remembers it either way.
    bool Seen(uint64_t key);
    // True when key was seen before; remembers nothing.
    bool Contains(uint64_t key);

private:
    struct alignas(64) CShard {
        std::mutex lock;
        std::vector<uint64_t> ring;  // grows to the capacity on first use, then wraps
        size_t next = 0;
    };
    CShard& ShardOf(uint64_t key) { return m_shards[(key * 0x9E3779B97F4A7C15ull >> 32) % m_nShards]; }

    size_t m_nShards;
    size_t m_nPerShard;
    std::unique_ptr<CShard[]> m_shards;
};

// A number of answers per second. Each reading thread (by its counter stripe) takes tokens from the second's pool
// in slices and spends them without touching what the other threads touch; once the pool is spent, each thread
// learns it once a second. No more than the number per second is handed out over all threads; a thread's unspent
// slice lapses with its second. Unlimited (and free of any lock) when made with kUnlimited.
class CAnswerBudget {
public:
    static constexpr unsigned kUnlimited = ~0u;
    static constexpr unsigned kSlices = 32;  // stripes with a slice of their own; others share by remainder

    explicit CAnswerBudget(unsigned perSecond);
    bool Take(unsigned stripe = 0) { return m_nPerSecond == kUnlimited || Take(stripe, Clock::now()); }
    // The same at an explicit time, for tests.
    using Clock = std::chrono::steady_clock;
    bool Take(unsigned stripe, Clock::time_point now);

private:
    struct alignas(64) CSlice {
        std::mutex lock;
        int64_t second = -1;  // the second the tokens belong to
        unsigned tokens = 0;
        bool spent = false;   // the pool had none left for that second
    };

    const unsigned m_nPerSecond;
    const unsigned m_nSliceSize;
    std::unique_ptr<CSlice[]> m_slices;  // null when unlimited
    std::mutex m_poolLock;
    int64_t m_nPoolSecond = -1;
    unsigned m_nPool = 0;
};

class CResponder {
public:
    static constexpr size_t kRecentTransactions = 128;

    // answersPerSecond bounds what this agent answers (CAnswerBudget::kUnlimited: no bound); past it, requests for
    // it are dropped and counted, so that a flood at one host's agent leaves the engine's threads to the others.
    CResponder(AgentHandle agent, std::vector<CRule> rules, std::shared_ptr<CRunStatus> status,
               std::shared_ptr<CEventSink> events, std::shared_ptr<CCounterSet> counters,
               unsigned answersPerSecond = CAnswerBudget::kUnlimited);
    CResponder(const CResponder&) = delete;
    CResponder& operator=(const CResponder&) = delete;

    // The registered contact, whose user and parameters a request must name to be a call for the host. Set before
    // the first request; without one (an agent that registers nothing) every user is ours.
    void SetContact(const CContactIdentity& contact) { m_contact = contact; }

    // A request routed to this agent, parsed, answered as a user agent that is away would (DecideAnswer): a
    // filter-matched INVITE for the registered contact with the filter's document, waking the host once when
    // wakeAllowed (the wake source rule's verdict on how it arrived); everything else with its own answer and no
    // wake. reply is what to send back the way it came, empty for nothing. Retransmissions get the same bytes.
    // Each later such call (a new transaction, not a retransmission) is a WakeRepeated instead. With wakeEvent, a
    // wake's event is left there (and wake set) for the caller to post once the reply has gone; without, it is
    // posted at once. Thread-safe. The request's parse tree is changed on the way.
    void Handle(CSipMessage& request, const CPeer& from, unsigned stripe, bool wakeAllowed, std::string& reply,
                CEvent* wakeEvent = nullptr, bool* wake = nullptr);
    // The same for an INVITE the fast path read, when its answer is the filter's document: the same bytes,
    // counters, events and budget, without a parse tree. False, with nothing done, for every other answer (481
    // inside a dialog, 404 for another user, 480 without a filter), which the full path gives.
    bool Handle(const CFastInvite& request, const CPeer& from, unsigned stripe, bool wakeAllowed, std::string& reply,
                CEvent* wakeEvent = nullptr, bool* wake = nullptr);

private:
    // The wake's event, when the sink wants events: WakeRequested for the start's first, WakeRepeated after.
    void PostWake(bool first, const std::string& method, const CPeer& from, CEvent* wakeEvent, bool* wake);

    AgentHandle m_hAgent;
    CContactIdentity m_contact;
    std::vector<CRule> m_rules;
    std::shared_ptr<CRunStatus> m_status;
    std::shared_ptr<CEventSink> m_events;
    std::shared_ptr<CCounterSet> m_counters;
    uint64_t m_nTagSalt;
    CRecentTransactions m_recent;
    CAnswerBudget m_budget;
};

// The answer to a request that is for none of the engine's agents: 404 Not Found, as RFC 3261 8.2.2.1 has a UAS
// answer a request for a user it is not; 481 to a request inside a dialog or a CANCEL, which no agent has; and
// for a request without a user part other than a call (a registrar's OPTIONS to the device), what an agent
// answers. False for a request that gets no answer (an ACK) or that cannot be answered safely.
bool AnswerNoTarget(CSipMessage& request, const CPeer& from, uint64_t tagSalt, std::string& reply);

}  // namespace SoftAgent
