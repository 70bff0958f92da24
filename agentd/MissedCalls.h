// Who called a host while it slept. The daemon's thread notes each call its agents turned down (the From value of
// the INVITE); the notes are folded into the store with the activity, one record per caller and host, bounded in
// callers and in age (oldest dropped first); the host fetches them over the control channel after its wake
// (agent/remote/MissedCalls.h), and what it confirmed having is deleted. Unpairing a host deletes its records with
// it (the store's cascade).
#pragma once

#include "agent/remote/MissedCalls.h"
#include "agentd/Log.h"
#include "agentd/MissedCallRecord.h"
#include "agentd/Store.h"

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace Agentd {

struct CMissedCallLimits {
    unsigned callers = 100;                 // records per host; past it the one called least recently goes
    int64_t maxAgeSeconds = 7 * 24 * 3600;  // a record whose last call is older goes
};
constexpr unsigned kMaxMissedCallers = 10000;  // serve's bound on --missed-calls
constexpr unsigned kMaxMissedCallDays = 365;   // and on --missed-call-days

// Reads a From header's value with libosip2: the URI as it writes it back and the display name unquoted, each
// cut at Remote::kMaxCallerBytes. False (both empty) for a value it does not read.
bool ParseCaller(const std::string& from, std::string& uri, std::string& displayName);

// Folds calls (records without ids) into a host's stored records: a caller already there takes the calls'
// attempts, the earliest first and the latest last call, and a display name when the calls bring one; then every
// record past the age limit goes, and while more callers remain than the limit allows, the one whose last call is
// the oldest. changed receives the records to write (a stored one with its old id, which it replaces), removed the
// ids to delete.
void MergeMissedCalls(const std::vector<CMissedCallRecord>& stored, const std::vector<CMissedCallRecord>& calls,
                      int64_t now, const CMissedCallLimits& limits, std::vector<CMissedCallRecord>& changed,
                      std::vector<int64_t>& removed);

class CMissedCallBook {
public:
    // clock: Unix seconds.
    CMissedCallBook(IAgentStore& store, const CMissedCallLimits& limits, std::function<int64_t()> clock, CLog& log);

    // A call turned down for this host; kept in memory (at most `callers` per host) until Flush.
    void Note(int64_t host, const std::string& hostName, const std::string& from);
    // Writes the notes into the store, one transaction per host.
    void Flush();
    // The host's fetch: deletes its records up to the id taken, then gives the next ones, oldest first, at most max.
    // E_FAIL when the store failed.
    HRESULT Fetch(int64_t host, int64_t taken, size_t max, std::vector<CMissedCallRecord>& page);
    // Answers a MISSED_CALLS frame of the host into writer; false when the frame does not read.
    bool Answer(int64_t host, const Remote::CFrame& frame, Remote::CFrameWriter& writer);
    // Notes not yet stored, of every host.
    size_t Pending() const;

private:
    bool FlushHost(int64_t host, std::vector<CMissedCallRecord>& calls);

    IAgentStore& m_store;
    CMissedCallLimits m_limits;
    std::function<int64_t()> m_clock;
    CLog& m_log;
    mutable std::mutex m_lock;
    std::map<int64_t, std::vector<CMissedCallRecord>> m_pending;  // host id → its callers' calls since the flush
    std::map<int64_t, std::string> m_names;                       // host id → name, for the log
};

}  // namespace Agentd
