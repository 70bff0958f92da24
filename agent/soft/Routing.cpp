/*
 * Finds the run that a request or response belongs to and keeps that run from going away while a
 * thread works on it. MatchContact grades how well a request URI fits a contact, CContactTable
 * picks the single best id, and CRunTable maps ids to runs, with one catch-all run for requests
 * that match no contact. m_lock guards the whole table; a change to the runs, contacts or
 * catch-all also takes every reader's lock, so FindRunFor needs only its own. A stop goes through
 * MarkStopping, which ends routing of requests, waits until Idle holds, and ends in Remove.
 */
#include "agent/soft/Routing.h"

#include <algorithm>

namespace SoftAgent {
namespace {

// The pointer leads into uri and lasts only as long as uri is unchanged. If a name occurs twice,
// the first one counts.
const std::string* ParamOf(const CSipUri& uri, const std::string& name)
{
    for (const auto& param : uri.params) {
        if (param.first == name)
            return &param.second;
    }
    return nullptr;
}

// The parameters that tell one registration from another: all but transport, which only says how to get there
// (the engine listens on both), sorted so that their order does not matter.
std::vector<std::pair<std::string, std::string>> Distinguishing(const CSipUri& uri)
{
    // Works on a copy, so sorting leaves the order in the URI itself alone.
    std::vector<std::pair<std::string, std::string>> params;
    for (const auto& param : uri.params) {
        if (param.first != "transport")
            params.push_back(param);
    }
    std::sort(params.begin(), params.end());
    return params;
}

}  // namespace

// A parameter of the contact that the target lacks only weakens the match, while one with another
// value rules it out. Parameters that only the target has are ignored.
UriMatch MatchContact(const CSipUri& target, const CSipUri& contact)
{
    if (target.user != contact.user)
        return UriMatch::None;
    // A target without a port never counts as rewritten on that account, even if the contact names
    // 5070. A contact without a port stands for 5060, so a target with port 5062 is rewritten
    // against it.
    bool rewritten = target.host != contact.host ||
                     (target.port != 0 && target.port != (contact.port ? contact.port : 5060));
    bool all = true;
    for (const auto& param : contact.params) {
        if (param.first == "transport")
            continue;
        const std::string* value = ParamOf(target, param.first);
        if (!value)
            all = false;
        else if (*value != param.second)
            return UriMatch::None;
    }
    if (rewritten)
        return all ? UriMatch::RewrittenExact : UriMatch::Rewritten;
    return all ? UriMatch::Exact : UriMatch::Weak;
}

// Stricter than MatchContact: an extra parameter on either side makes the contacts differ. A
// missing port equals 5060, so the same URI with and without it is one contact.
bool SameContact(const CSipUri& a, const CSipUri& b)
{
    return a.user == b.user && a.host == b.host && (a.port ? a.port : 5060) == (b.port ? b.port : 5060) &&
           Distinguishing(a) == Distinguishing(b);
}

// Id 0 is refused because Find returns 0 for no match. holder is written only when another entry
// has the same contact; for id 0 or an id already present it keeps its old value, so callers
// should set it beforehand.
bool CContactTable::Add(uint64_t id, const CSipUri& contact, uint64_t* holder)
{
    if (id == 0 || m_ids.count(id))
        return false;
    std::vector<CEntry>& entries = m_byUser[contact.user];
    for (const CEntry& entry : entries) {
        if (SameContact(entry.contact, contact)) {
            if (holder)
                *holder = entry.id;
            return false;
        }
    }
    entries.push_back(CEntry{id, contact});
    m_ids.insert(id);
    return true;
}

// The contact serves only to find the user's list, and the id decides which entry goes. With a
// contact of another user nothing would be removed.
void CContactTable::Remove(uint64_t id, const CSipUri& contact)
{
    auto it = m_byUser.find(contact.user);
    if (it == m_byUser.end())
        return;
    std::vector<CEntry>& entries = it->second;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].id == id) {
            entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
            m_ids.erase(id);
            break;
        }
    }
    // Emptied lists are erased, so that users who have come and gone do not pile up in the map.
    if (entries.empty())
        m_byUser.erase(it);
}

// Returns the id of the best match, or 0 if there is none or if two are equally good. For example,
// when two agents share a user and differ in one parameter, a target without that parameter
// matches both as Weak and goes to neither. The comparison relies on the order of the UriMatch
// values, so reordering them changes the routing.
uint64_t CContactTable::Find(const CSipUri& target) const
{
    auto it = m_byUser.find(target.user);
    if (it == m_byUser.end())
        return 0;
    uint64_t best = 0;
    UriMatch bestMatch = UriMatch::None;
    bool tie = false;
    for (const CEntry& entry : it->second) {
        UriMatch match = MatchContact(target, entry.contact);
        // Only the host names a rewritten target without the parameters: it can be for the user's only agent.
        if (match == UriMatch::None || (match == UriMatch::Rewritten && it->second.size() != 1))
            continue;
        if (match > bestMatch) {
            best = entry.id;
            bestMatch = match;
            // A better match cancels a tie found among weaker ones.
            tie = false;
        } else if (match == bestMatch) {
            tie = true;
        }
    }
    return tie ? 0 : best;
}

}  // namespace SoftAgent

namespace SoftAgent {

// Shuts out all readers while routes change. Its users in this table already hold m_lock, so there
// is one writer at a time. The order is m_lock first, then the slots upwards; a thread that waited
// for m_lock while holding a slot's lock could deadlock with it.
class CRunTable::CWriteGuard {
public:
    explicit CWriteGuard(CRunTable& table) : m_table(table)
    {
        // The bound is inclusive because there is one slot more than m_nReaders: the last one is
        // shared by callers without a slot of their own.
        for (unsigned i = 0; i <= m_table.m_nReaders; ++i)
            m_table.m_readers[i].lock.lock();
    }
    ~CWriteGuard()
    {
        // The index is unsigned, so it is tested before it is decremented; this visits m_nReaders
        // down to 0 and stops without wrapping.
        for (unsigned i = m_table.m_nReaders + 1; i-- > 0;)
            m_table.m_readers[i].lock.unlock();
    }
    CWriteGuard(const CWriteGuard&) = delete;
    CWriteGuard& operator=(const CWriteGuard&) = delete;

private:
    CRunTable& m_table;
};

CRunTable::CRunTable(unsigned readers, Released released)
    : m_nReaders(readers), m_readers(new CReader[readers + 1]), m_released(std::move(released))
{
}

// The lookup and the marking of the entry happen under one hold of the slot's lock. A writer
// therefore comes either before the lookup, which then misses the unrouted run, or after the mark,
// which Idle can see. A null target or one without a match falls to the catch-all; if there is
// none, the hold is empty.
CRunTable::CRequestHold CRunTable::FindRunFor(const CSipUri* target, unsigned reader)
{
    if (reader > m_nReaders)
        reader = m_nReaders;
    CReader& slot = m_readers[reader];
    std::lock_guard<std::mutex> guard(slot.lock);
    uint64_t id = target ? m_contacts.Find(*target) : 0;
    if (!id)
        id = m_nCatchAll;
    auto it = id ? m_runs.find(id) : m_runs.end();
    if (it == m_runs.end())
        return CRequestHold();
    CEntry* entry = it->second.get();
    // The shared slot may serve several threads at once, so it counts its holds in busy. A
    // reader's own slot has room for one entry, so a reader must let go of one request before it
    // looks up the next.
    if (reader == m_nReaders)
        entry->busy.fetch_add(1);
    else
        slot.handling = entry;
    return CRequestHold(this, reader, entry);
}

void CRunTable::LetGo(unsigned reader, CEntry* entry)
{
    // Read while the hold lasts: once it is let go, a stop may complete and the entry go.
    bool stopping;
    const uint64_t id = entry->run->Id();
    if (reader == m_nReaders) {
        // Past the count's drop the entry may go: whether it stops is asked of the table.
        if (entry->busy.fetch_sub(1) != 1)
            return;
        stopping = true;
    } else {
        // The block ends before EntryOf is called, because EntryOf takes m_lock and a writer
        // holding m_lock may be waiting for this very slot.
        std::lock_guard<std::mutex> guard(m_readers[reader].lock);
        m_readers[reader].handling = nullptr;
        stopping = entry->stopping.load();
    }
    if (!stopping || !m_released)
        return;
    // Found again by id: it may have completed and gone meanwhile.
    std::shared_ptr<CEntry> held = EntryOf(id);
    // The callback runs without any lock taken here, and held keeps the entry alive until it
    // returns.
    if (held && held->stopping.load())
        m_released(held);
}

// Looks at both kinds of hold, the count and the readers' slots. It is a lasting answer only for a
// run that is already unrouted, since a routed one can be picked up again right after its slot was
// checked.
bool CRunTable::Idle(const CEntry& entry)
{
    if (entry.busy.load() != 0)
        return false;
    for (unsigned i = 0; i < m_nReaders; ++i) {
        std::lock_guard<std::mutex> guard(m_readers[i].lock);
        if (m_readers[i].handling == &entry)
            return false;
    }
    return true;
}

// Returns 0 once the table is shut, the value that stands for no run throughout the table.
uint64_t CRunTable::NewId()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_bShut ? 0 : m_nNextRun++;
}

// Claims the route first and enters the run second, all under the write guard, so no reader sees
// half of it. On a conflict, holder receives the run in the way if it is found; otherwise it is
// left as it was.
HRESULT CRunTable::Add(const std::shared_ptr<CRun>& run, std::shared_ptr<CRun>* holder)
{
    auto entry = std::make_shared<CEntry>(run);
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_bShut)
        return AGENT_E_NETWORK;
    const uint64_t id = run->Id();
    CWriteGuard writing(*this);
    if (run->HasGenerator() && run->Request().HasContact()) {
        // Only running runs are in the table (a stop unroutes first), so the holder is one that runs.
        uint64_t holding = 0;
        if (!m_contacts.Add(id, run->RoutedContact(), &holding)) {
            auto it = m_runs.find(holding);
            if (holder && it != m_runs.end())
                *holder = it->second->run;
            return AGENT_E_CONTACT_IN_USE;
        }
    } else if (m_nCatchAll != 0 || !run->MayTakeUnrouted()) {
        // Only one run at a time can take the requests that match no contact, and only if it
        // allows that itself.
        auto it = m_runs.find(m_nCatchAll);
        if (holder && m_nCatchAll != 0 && it != m_runs.end())
            *holder = it->second->run;
        return AGENT_E_CONTACT_IN_USE;
    } else {
        m_nCatchAll = id;
    }
    try {
        m_runs[id] = entry;
    } catch (const std::bad_alloc&) {
        // Gives back the contact or catch-all claimed above; left in place, it would block later
        // runs on behalf of one that is not in the table.
        UnrouteRequests(*run);
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// The caller must hold m_lock and the write guard. The run stays in m_runs, so Acquire and
// AcquireForResponse still find it while it stops.
void CRunTable::UnrouteRequests(const CRun& run)
{
    if (m_nCatchAll == run.Id())
        m_nCatchAll = 0;
    if (run.HasGenerator() && run.Request().HasContact())
        m_contacts.Remove(run.Id(), run.RoutedContact());
}

// May be called again for a run that is already stopping, for instance to abandon it; the routes
// are then left alone, and abandoned is never cleared. Comparing the address as well as the id
// makes sure that the entry is for this very run.
std::shared_ptr<CRunTable::CEntry> CRunTable::MarkStopping(const CRun& run, bool abandon)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_runs.find(run.Id());
    if (it == m_runs.end() || it->second->run.get() != &run)
        return nullptr;
    std::shared_ptr<CEntry> entry = it->second;
    if (!entry->stopping.load()) {
        CWriteGuard writing(*this);
        UnrouteRequests(run);
    }
    entry->stopping.store(true);
    if (abandon)
        entry->abandoned.store(true);
    return entry;
}

// Also takes a run that was never marked as stopping, and then unroutes it first. Readers hold
// plain pointers to entries, so a run that was routed has to be idle before this is called.
void CRunTable::Remove(const CRun& run)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_runs.find(run.Id());
    if (it == m_runs.end() || it->second->run.get() != &run)
        return;
    CWriteGuard writing(*this);
    if (!it->second->stopping.load())
        UnrouteRequests(run);
    DropCallId(run.Id());
    // Erased last, because the table's reference may be the one that keeps the run alive, and run
    // is used up to here.
    m_runs.erase(it);
}

// From here on NewId and Add refuse. The entries stay in the table and the caller gets shared
// copies, so it can stop each run without holding m_lock.
std::vector<std::shared_ptr<CRunTable::CEntry>> CRunTable::Shut()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_bShut = true;
    std::vector<std::shared_ptr<CEntry>> entries;
    for (auto& entry : m_runs)
        entries.push_back(entry.second);
    return entries;
}

bool CRunTable::Empty() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_runs.empty();
}

std::shared_ptr<CRunTable::CEntry> CRunTable::EntryOf(uint64_t id) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_runs.find(id);
    return it == m_runs.end() ? nullptr : it->second;
}

// The caller must hold m_lock. Several runs may share a Call-ID, so only the pair with this id is
// erased, not the whole range.
void CRunTable::DropCallId(uint64_t id)
{
    auto known = m_callIdOf.find(id);
    if (known == m_callIdOf.end())
        return;
    auto range = m_byCallId.equal_range(known->second);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == id) {
            m_byCallId.erase(it);
            break;
        }
    }
    m_callIdOf.erase(known);
}

// A run has one Call-ID at a time, so the previous one is dropped first, even if the run then
// turns out not to be in the table.
void CRunTable::RouteCallId(const CRun& run, const std::string& callId)
{
    std::lock_guard<std::mutex> guard(m_lock);
    DropCallId(run.Id());
    if (!m_runs.count(run.Id()))
        return;  // not routed yet (being started) or gone
    try {
        m_byCallId.emplace(callId, run.Id());
        m_callIdOf[run.Id()] = callId;
    } catch (const std::bad_alloc&) {
        DropCallId(run.Id());  // its answers go stray; the client retries as for a lost one
    }
}

bool CRunTable::RouteContact(const CRun& run, const CSipUri& before, const CSipUri& after)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_runs.find(run.Id());
    // A stopping run is already unrouted: it must not be routed again under its new name.
    if (it == m_runs.end() || it->second->stopping.load())
        return false;
    // Held across both steps, so that no request arrives between them and finds the run without a
    // contact.
    CWriteGuard writing(*this);
    // Has to come before Add, which refuses an id that is still in the contact table.
    m_contacts.Remove(run.Id(), before);
    if (m_contacts.Add(run.Id(), after))
        return true;
    // The new contact belongs to another run, so the old one is put back and the run keeps
    // receiving its requests.
    m_contacts.Add(run.Id(), before);
    return false;
}

// Finds stopping runs too. Each non-null result must be paired with one Release, or the run never
// becomes idle.
std::shared_ptr<CRunTable::CEntry> CRunTable::Acquire(uint64_t id)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_runs.find(id);
    if (it == m_runs.end())
        return nullptr;
    it->second->busy.fetch_add(1);
    return it->second;
}

// Collects the runs a response may be for, the owner first if it is known (not 0), then those with
// the same Call-ID. The caller must release every entry in the result.
std::vector<std::shared_ptr<CRunTable::CEntry>> CRunTable::AcquireForResponse(uint64_t owner,
                                                                               const std::string& callId)
{
    std::vector<std::shared_ptr<CEntry>> candidates;
    std::lock_guard<std::mutex> guard(m_lock);
    auto hold = [&](uint64_t id) {
        auto it = m_runs.find(id);
        if (it == m_runs.end())
            return;
        it->second->busy.fetch_add(1);
        candidates.push_back(it->second);
    };
    if (owner)
        hold(owner);
    auto range = m_byCallId.equal_range(callId);
    for (auto it = range.first; it != range.second; ++it) {
        // The owner is already held; taking it again would list it twice.
        if (it->second != owner)
            hold(it->second);
    }
    return candidates;
}

// True for the caller that drops the last counted hold of a stopping run. The readers' slots are
// not looked at, so this alone does not prove the run idle. The count is lowered before stopping
// is read, and the caller's shared pointer keeps the entry valid in between.
bool CRunTable::Release(const std::shared_ptr<CEntry>& entry)
{
    return entry->busy.fetch_sub(1) == 1 && entry->stopping.load();
}

}  // namespace SoftAgent
