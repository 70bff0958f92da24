/*
 * Gathers turned-down calls in memory per host, one entry per caller URI, then merges them into
 * the store or hands them to the host in pages. Note fills m_pending; Flush and Fetch pass it to
 * FlushHost, which loads the host's stored records, runs MergeMissedCalls and saves only the
 * difference. Answer puts Fetch between a decoded request and an encoded result. One mutex covers
 * m_pending and m_names and stays held during the store calls, so a Note waits while a flush runs.
 */
#include "agentd/MissedCalls.h"

#include "agent/soft/SipMessages.h"

#include <osipparser2/osip_message.h>
#include <osipparser2/osip_port.h>

#include <algorithm>
#include <limits>
#include <new>

namespace Agentd {
namespace {

// The limit counts bytes, not characters; a null text gives an empty string.
std::string Bounded(const char* text)
{
    std::string out = text ? text : "";
    if (out.size() > Remote::kMaxCallerBytes)
        out.resize(Remote::kMaxCallerBytes);
    return out;
}

// Leaves the id and URI of into alone. Min and max make the order of calls irrelevant for the
// times, but the display name folded last wins.
void Fold(CMissedCallRecord& into, const CMissedCallRecord& call)
{
    // Added in 64 bits so that the sum cannot wrap: 4294967295 + 1 stays at 4294967295 instead of
    // becoming 0.
    uint64_t attempts = static_cast<uint64_t>(into.attempts) + call.attempts;
    into.attempts = static_cast<uint32_t>(std::min<uint64_t>(attempts, std::numeric_limits<uint32_t>::max()));
    into.first = std::min(into.first, call.first);
    into.last = std::max(into.last, call.last);
    if (!call.displayName.empty())
        into.displayName = call.displayName;
}

// The record that goes first when there are too many: the one called least recently, of those the oldest record.
size_t Stalest(const std::vector<CMissedCallRecord>& records)
{
    // Index 0 is also the result for an empty list, so callers check for that first. The strict
    // comparison keeps the earlier index on a tie: last calls 50, 20, 20 give index 1.
    size_t stalest = 0;
    for (size_t i = 1; i < records.size(); ++i)
        if (records[i].last < records[stalest].last)
            stalest = i;
    return stalest;
}

}  // namespace

bool ParseCaller(const std::string& from, std::string& uri, std::string& displayName)
{
    uri.clear();
    displayName.clear();
    SoftAgent::InitSipParser();
    osip_from_t* parsed = nullptr;
    if (from.empty() || osip_from_init(&parsed) != 0)
        return false;
    bool ok = osip_from_parse(parsed, from.c_str()) == 0 && parsed->url;
    char* text = nullptr;
    if (ok && osip_uri_to_str(parsed->url, &text) == 0 && text) {
        uri = Bounded(text);
        osip_free(text);
    } else {
        ok = false;
    }
    if (ok && parsed->displayname) {
        // osip_dequote changes the string in place, so it gets a copy. If the copy fails, the name
        // stays empty and the URI still counts.
        char* name = osip_strdup(parsed->displayname);
        if (name) {
            osip_dequote(name);
            displayName = Bounded(name);
            osip_free(name);
        }
    }
    osip_from_free(parsed);
    if (!ok)
        uri.clear();
    return ok;
}

void MergeMissedCalls(const std::vector<CMissedCallRecord>& stored, const std::vector<CMissedCallRecord>& calls,
                      int64_t now, const CMissedCallLimits& limits, std::vector<CMissedCallRecord>& changed,
                      std::vector<int64_t>& removed)
{
    changed.clear();
    removed.clear();
    std::vector<CMissedCallRecord> records = stored;
    // Runs parallel to records, index for index: whatever adds or erases in one must do the same
    // in the other.
    std::vector<bool> dirty(records.size(), false);
    for (const CMissedCallRecord& call : calls) {
        auto same = std::find_if(records.begin(), records.end(),
                                 [&call](const CMissedCallRecord& r) { return r.uri == call.uri; });
        if (same == records.end()) {
            records.push_back(call);
            // Id 0 marks a record the store does not have, so dropping it below puts nothing into
            // removed. A later call with the same new URI finds this entry and folds into it.
            records.back().id = 0;
            dirty.push_back(true);
            continue;
        }
        Fold(*same, call);
        dirty[static_cast<size_t>(same - records.begin())] = true;
    }
    auto drop = [&](size_t i) {
        if (records[i].id != 0)
            removed.push_back(records[i].id);
        records.erase(records.begin() + static_cast<std::ptrdiff_t>(i));
        dirty.erase(dirty.begin() + static_cast<std::ptrdiff_t>(i));
    };
    // Goes backwards, so an erase shifts only entries already checked. With now 1000000 and a
    // limit of 604800 seconds, a last call at 395200 stays and one at 395199 goes. A limit of 0 or
    // less turns the age check off.
    for (size_t i = records.size(); i-- > 0;)
        if (limits.maxAgeSeconds > 0 && records[i].last < now - limits.maxAgeSeconds)
            drop(i);
    // Runs after the age check, so expired records take no places. With a limit of 0 it ends once
    // the list is empty, before Stalest could be asked about an empty one.
    while (records.size() > limits.callers)
        drop(Stalest(records));
    // A record that was folded into and then dropped is no longer here, so no id lands in both
    // changed and removed.
    for (size_t i = 0; i < records.size(); ++i)
        if (dirty[i])
            changed.push_back(records[i]);
}

CMissedCallBook::CMissedCallBook(IAgentStore& store, const CMissedCallLimits& limits, std::function<int64_t()> clock,
                                 CLog& log)
    : m_store(store), m_limits(limits), m_clock(std::move(clock)), m_log(log)
{
}

void CMissedCallBook::Note(int64_t host, const std::string& hostName, const std::string& from)
{
    CMissedCallRecord call;
    // A From that does not read is still a call: it counts under the unknown caller, one record however many.
    ParseCaller(from, call.uri, call.displayName);
    call.first = call.last = m_clock();
    call.attempts = 1;
    std::lock_guard<std::mutex> guard(m_lock);
    m_names[host] = hostName;
    std::vector<CMissedCallRecord>& calls = m_pending[host];
    auto same = std::find_if(calls.begin(), calls.end(),
                             [&call](const CMissedCallRecord& r) { return r.uri == call.uri; });
    if (same != calls.end()) {
        Fold(*same, call);
        return;
    }
    // A flood of callers between two flushes keeps no more of them than the store would.
    if (calls.size() >= m_limits.callers && !calls.empty())
        calls.erase(calls.begin() + static_cast<std::ptrdiff_t>(Stalest(calls)));
    // With a limit of 0 one call is still held here; the merge at the next flush drops it.
    calls.push_back(std::move(call));
}

// Counts callers, not calls: three calls from one URI to one host count as 1.
size_t CMissedCallBook::Pending() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    size_t count = 0;
    for (const auto& host : m_pending)
        count += host.second.size();
    return count;
}

// The caller must hold m_lock and must discard calls afterwards, whatever the result. When the
// merge changes nothing, the save is skipped and that counts as success.
bool CMissedCallBook::FlushHost(int64_t host, std::vector<CMissedCallRecord>& calls)
{
    std::vector<CMissedCallRecord> stored, changed;
    std::vector<int64_t> removed;
    if (!m_store.LoadMissedCalls(host, stored))
        return false;
    MergeMissedCalls(stored, calls, m_clock(), m_limits, changed, removed);
    return (changed.empty() && removed.empty()) || m_store.SaveMissedCalls(host, changed, removed);
}

void CMissedCallBook::Flush()
{
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto& host : m_pending)
        // Notes that cannot be stored are given up, not kept to grow: the line says whose.
        if (!FlushHost(host.first, host.second))
            m_log.Line("host %s: cannot store %zu missed callers: %s", m_names[host.first].c_str(),
                       host.second.size(), m_store.LastError().c_str());
    m_pending.clear();
}

HRESULT CMissedCallBook::Fetch(int64_t host, int64_t taken, size_t max, std::vector<CMissedCallRecord>& page)
{
    page.clear();
    std::lock_guard<std::mutex> guard(m_lock);
    // The calls of the last moments belong in the answer too.
    auto pending = m_pending.find(host);
    if (pending != m_pending.end()) {
        bool stored = FlushHost(host, pending->second);
        // Erased before the result is looked at: flushing the same notes a second time would add
        // their attempts twice.
        m_pending.erase(pending);
        if (!stored)
            return E_FAIL;
    }
    std::vector<CMissedCallRecord> stored, changed;
    std::vector<int64_t> removed;
    if (!m_store.LoadMissedCalls(host, stored))
        return E_FAIL;
    // The limits as of now, though no call came since the last flush.
    MergeMissedCalls(stored, {}, m_clock(), m_limits, changed, removed);
    // With ids 3, 5 and 8 stored, taken 3 and max 1, record 3 is deleted, 5 is returned and 8
    // waits for the next fetch. The page keeps the order in which the store loads.
    for (const CMissedCallRecord& record : stored) {
        if (std::find(removed.begin(), removed.end(), record.id) != removed.end())
            continue;
        if (record.id <= taken)
            removed.push_back(record.id);
        else if (page.size() < max)
            page.push_back(record);
    }
    if (!removed.empty() && !m_store.SaveMissedCalls(host, {}, removed)) {
        page.clear();
        return E_FAIL;
    }
    return S_OK;
}

bool CMissedCallBook::Answer(int64_t host, const Remote::CFrame& frame, Remote::CFrameWriter& writer)
{
    uint64_t taken = 0;
    if (!Remote::DecodeMissedCallsRequest(frame, taken))
        return false;
    std::vector<CMissedCallRecord> records;
    Remote::CMissedCallsPage page;
    HRESULT hr;
    try {
        // A plain cast could turn a value above the int64_t maximum negative, and then nothing
        // would count as taken; clamped, it covers every id.
        int64_t upTo = taken > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                           ? std::numeric_limits<int64_t>::max()
                           : static_cast<int64_t>(taken);
        hr = Fetch(host, upTo, Remote::kMaxMissedCallsPerPage, records);
        for (const CMissedCallRecord& r : records) {
            Remote::CMissedCallEntry entry;
            entry.uri = Remote::CBytes(r.uri.data(), static_cast<uint32_t>(r.uri.size()));
            entry.displayName = Remote::CBytes(r.displayName.data(), static_cast<uint32_t>(r.displayName.size()));
            entry.first = static_cast<uint64_t>(r.first);
            entry.last = static_cast<uint64_t>(r.last);
            entry.attempts = r.attempts;
            page.calls.push_back(entry);
            // Overwritten on each pass, so the mark ends as the id of the page's last record.
            page.mark = static_cast<uint64_t>(r.id);
        }
    } catch (const std::bad_alloc&) {
        hr = E_OUTOFMEMORY;
    }
    // If the result does not encode, the host gets E_FAIL with an empty page instead.
    if (FAILED(Remote::EncodeMissedCallsResult(writer, frame.id, hr, page)))
        Remote::EncodeMissedCallsResult(writer, frame.id, E_FAIL, Remote::CMissedCallsPage());
    // True says only that the request was read; a failed fetch travels to the host inside the
    // result.
    return true;
}

}  // namespace Agentd
