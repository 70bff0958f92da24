#include "agent/soft/Routing.h"

#include <algorithm>

namespace SoftAgent {
namespace {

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
    std::vector<std::pair<std::string, std::string>> params;
    for (const auto& param : uri.params) {
        if (param.first != "transport")
            params.push_back(param);
    }
    std::sort(params.begin(), params.end());
    return params;
}

}  // namespace

UriMatch MatchContact(const CSipUri& target, const CSipUri& contact)
{
    if (target.user != contact.user)
        return UriMatch::None;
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

bool SameContact(const CSipUri& a, const CSipUri& b)
{
    return a.user == b.user && a.host == b.host && (a.port ? a.port : 5060) == (b.port ? b.port : 5060) &&
           Distinguishing(a) == Distinguishing(b);
}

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
    if (entries.empty())
        m_byUser.erase(it);
}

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
            tie = false;
        } else if (match == bestMatch) {
            tie = true;
        }
    }
    return tie ? 0 : best;
}

}  // namespace SoftAgent
