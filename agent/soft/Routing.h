// Which of an engine's agents a request is for: its Request-URI against each agent's registered Contact. Socket
// free, so that the choice can be tested with URIs alone.
//
// A target matches a contact when the user parts are equal, the hosts are equal, the target's port is the
// contact's or absent (a request without a port reached this engine's one port, so it was sent to us), and every
// URI parameter of the contact other than transport that the target carries too has the same value (RFC 3261
// 19.1.4: a parameter in both URIs must match). The match is exact when the target carries all of them. Exact
// beats weak; when more than one agent fits equally well the request is for none of them, since a guess could
// hand one host's call to another.
//
// A registrar or border controller that rewrote our Contact (to a NAT's public address, say) sends the request to
// a host and port that are not the ones we registered, though it reached us. The user part and the parameters
// still name the registration: with all of the contact's parameters the request is for that agent; without them,
// only when that agent is the one of this engine that registered the user. Any match at our own host:port beats
// these.
#pragma once

#include "agent/soft/Run.h"
#include "agent/soft/SipMessages.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace SoftAgent {

enum class UriMatch { None, Rewritten, RewrittenExact, Weak, Exact };
UriMatch MatchContact(const CSipUri& target, const CSipUri& contact);

// Two contacts that every target would match alike: the same user, host and port and the same parameters but
// transport. The engine refuses the second, since no request could tell them apart.
bool SameContact(const CSipUri& a, const CSipUri& b);

// The registered contacts of an engine's running agents, by agent id. Not thread-safe: the engine locks it.
class CContactTable {
public:
    // False when id is 0 or another agent holds the same contact (that agent's id then in holder, when asked).
    bool Add(uint64_t id, const CSipUri& contact, uint64_t* holder = nullptr);
    void Remove(uint64_t id, const CSipUri& contact);
    // The one agent the target is for, or 0.
    uint64_t Find(const CSipUri& target) const;
    size_t Size() const { return m_ids.size(); }

private:
    struct CEntry {
        uint64_t id;
        CSipUri contact;
    };
    std::unordered_map<std::string, std::vector<CEntry>> m_byUser;
    std::unordered_set<uint64_t> m_ids;
};

// An engine's runs and what routes messages to them: the contacts and the run that takes the requests for none
// (requests), and the Call-IDs of the registrations (responses). Thread-safe.
//
// Requests are looked up by the reading threads on every datagram, so their path writes nothing that another
// thread reads: each reader (by its counter stripe) has a slot of its own, with a lock taken for the lookup and
// the run it is handling, and a change of what routes requests takes every reader's lock. A stop that unroutes a
// run therefore leaves no later request finding it, and the run completes its stop only once no slot names it.
// Responses and lost connections, which are rare, take the table's one lock and hold the run by a count (busy).
class CRunTable {
public:
    // What the table keeps of a run beside the run itself: the engine's marks on it.
    struct CEntry {
        explicit CEntry(std::shared_ptr<CRun> r) : run(std::move(r)) {}
        std::shared_ptr<CRun> run;
        std::atomic<int> busy{0};  // holds by count: the rare paths, and readers without a slot of their own
        std::atomic<bool> stopping{false};
        // Set when the stop may not wait for the registrar any longer (the engine shuts down, the host is removed).
        std::atomic<bool> abandoned{false};
    };
    // Called when a hold let go of a stopping run: it may now complete its stop.
    using Released = std::function<void(const std::shared_ptr<CEntry>&)>;

    // The run a request is for, kept from completing its stop until this goes.
    class CRequestHold {
    public:
        CRequestHold() = default;
        CRequestHold(CRequestHold&& other) noexcept : m_table(other.m_table), m_nReader(other.m_nReader),
                                                      m_entry(other.m_entry)
        {
            other.m_entry = nullptr;
        }
        CRequestHold& operator=(CRequestHold&&) = delete;
        ~CRequestHold()
        {
            if (m_entry)
                m_table->LetGo(m_nReader, m_entry);
        }
        CRun* Run() const { return m_entry ? m_entry->run.get() : nullptr; }
        // What FindRunFor hands out: the entry that reader has taken, let go when the hold goes.
        CRequestHold(CRunTable* table, unsigned reader, CEntry* entry)
            : m_table(table), m_nReader(reader), m_entry(entry)
        {
        }

    private:
        CRunTable* m_table = nullptr;
        unsigned m_nReader = 0;
        CEntry* m_entry = nullptr;
    };

    // readers: the stripes of the threads that look up requests (0 .. readers-1); others share one more slot.
    CRunTable(unsigned readers, Released released);
    CRunTable(const CRunTable&) = delete;
    CRunTable& operator=(const CRunTable&) = delete;

    // The one lookup of a request: the run whose contact the target is for (target null: a request with no URI
    // this engine reads), or else the one that takes the requests for none; an empty hold for nobody. One hold at
    // a time for each reader.
    CRequestHold FindRunFor(const CSipUri* target, unsigned reader);
    // True when nothing holds the run: no count, and no reader's slot names it.
    bool Idle(const CEntry& entry);

    // Ids for new runs; 0 once the table is shut down.
    uint64_t NewId();
    // Routes a started run: by its contact, or as the one for requests for none. S_OK, AGENT_E_CONTACT_IN_USE
    // (the holder then in *holder when asked), AGENT_E_NETWORK once shut down, or E_OUTOFMEMORY.
    HRESULT Add(const std::shared_ptr<CRun>& run, std::shared_ptr<CRun>* holder = nullptr);
    // Marks the run stopping (abandoned too with abandon) and unroutes its requests; its responses stay routed.
    // Null when the run is not in the table (it finished, or never started).
    std::shared_ptr<CEntry> MarkStopping(const CRun& run, bool abandon);
    // Takes the run out of the table altogether.
    void Remove(const CRun& run);
    // Shuts the table to new runs; the runs in it.
    std::vector<std::shared_ptr<CEntry>> Shut();
    bool Empty() const;
    std::shared_ptr<CEntry> EntryOf(uint64_t id) const;

    // The run's registration now goes by this Call-ID.
    void RouteCallId(const CRun& run, const std::string& callId);
    // The run now registers after instead of before; false when another holds it, or the run is stopping or gone.
    bool RouteContact(const CRun& run, const CSipUri& before, const CSipUri& after);

    // For the rare paths: the run of this id, or the runs a response may be for (the owner's first), each held
    // (busy) until Release; Release is true when it let go of the last hold of a stopping run.
    std::shared_ptr<CEntry> Acquire(uint64_t id);
    std::vector<std::shared_ptr<CEntry>> AcquireForResponse(uint64_t owner, const std::string& callId);
    static bool Release(const std::shared_ptr<CEntry>& entry);

private:
    // Every reader's lock, for a change of what routes requests.
    class CWriteGuard;
    void UnrouteRequests(const CRun& run);  // writing
    void DropCallId(uint64_t id);           // m_lock held

    void LetGo(unsigned reader, CEntry* entry);

    struct alignas(64) CReader {
        std::mutex lock;
        const CEntry* handling = nullptr;  // the run this reader is handling a request for, under lock
    };
    const unsigned m_nReaders;
    std::unique_ptr<CReader[]> m_readers;  // m_nReaders + 1: the last is shared by the others, and counts instead
    Released m_released;

    mutable std::mutex m_lock;
    bool m_bShut = false;
    uint64_t m_nNextRun = 1;
    std::unordered_map<uint64_t, std::shared_ptr<CEntry>> m_runs;  // written under every reader's lock too
    CContactTable m_contacts;                                      // likewise
    uint64_t m_nCatchAll = 0;                                      // likewise
    std::unordered_multimap<std::string, uint64_t> m_byCallId;
    std::unordered_map<uint64_t, std::string> m_callIdOf;  // each run's entry in m_byCallId
};

}  // namespace SoftAgent
