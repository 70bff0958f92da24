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

#include "agent/soft/SipMessages.h"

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

}  // namespace SoftAgent
