/*
 * Keeps one record per source address in a map: its pending connections, its refusals and when its
 * current wait ends. Refusals age without a timer, because Forget, Blocked and Refused run Decay
 * before they use the count. A new record is made in Source, which first sweeps idle ones when the
 * map is full. The class takes no lock, so its callers must serialise their calls.
 */
#include "agentd/ControlSources.h"

#include <algorithm>

namespace Agentd {
namespace {

constexpr size_t kMaxSources = 65536;

}  // namespace

unsigned CSourceBook::Pending(uint32_t address) const
{
    auto known = m_sources.find(address);
    return known == m_sources.end() ? 0 : known->second.pending;
}

void CSourceBook::Reserve(uint32_t address, uint64_t now)
{
    Source(address, now);
}

void CSourceBook::AddPending(uint32_t address)
{
    // After Reserve the record exists, so this only finds it and allocates nothing.
    ++m_sources[address].pending;
}

void CSourceBook::RemovePending(uint32_t address, uint64_t now)
{
    auto source = m_sources.find(address);
    if (source != m_sources.end() && source->second.pending > 0)
        --source->second.pending;
    Forget(address, now);
}

void CSourceBook::Forget(uint32_t address, uint64_t now)
{
    auto found = m_sources.find(address);
    if (found == m_sources.end())
        return;
    Decay(found->second, now);
    if (found->second.pending == 0 && found->second.refusals == 0 && found->second.blockedUntilMs <= now)
        m_sources.erase(found);
}

bool CSourceBook::Blocked(uint32_t address, uint64_t now, unsigned& refusals, uint64_t& waitMs)
{
    CSource& source = Source(address, now);
    Decay(source, now);
    // When this returns false, refusals and waitMs keep what the caller put in them.
    if (now >= source.blockedUntilMs)
        return false;
    refusals = source.refusals;
    waitMs = source.blockedUntilMs - now;
    return true;
}

void CSourceBook::Refused(uint32_t address, uint64_t now)
{
    CSource& source = Source(address, now);
    Decay(source, now);
    ++source.refusals;
    source.lastRefusalMs = now;
    // With the defaults the 4th refusal waits 1000 ms, the 5th 2000 and the 9th 32000, cut to
    // 30000. The limit of 20 doublings keeps the shift within 64 bits.
    if (source.refusals > m_limits.freeRefusals) {
        unsigned doublings = std::min(source.refusals - m_limits.freeRefusals - 1, 20u);
        uint64_t wait =
            std::min<uint64_t>(static_cast<uint64_t>(m_limits.backoffFirstMs) << doublings, m_limits.backoffMaxMs);
        source.blockedUntilMs = now + wait;
    }
}

CSourceBook::CSource& CSourceBook::Source(uint32_t address, uint64_t now)
{
    auto found = m_sources.find(address);
    if (found != m_sources.end())
        return found->second;
    // The limit is soft: if every record has a pending connection or a running wait, none is
    // erased and the map still grows.
    if (m_sources.size() >= kMaxSources) {
        // Many addresses each refused a little: their counts go before any open connection's or wait's.
        for (auto it = m_sources.begin(); it != m_sources.end();)
            it = it->second.pending == 0 && it->second.blockedUntilMs <= now ? m_sources.erase(it) : ++it;
    }
    return m_sources[address];
}

void CSourceBook::Decay(CSource& source, uint64_t now) const
{
    unsigned decayMs = std::max(1u, m_limits.backoffDecayMs);
    if (source.refusals == 0 || now <= source.lastRefusalMs)
        return;
    uint64_t halvings = (now - source.lastRefusalMs) / decayMs;
    if (halvings == 0)
        return;
    source.refusals = halvings >= 32 ? 0 : source.refusals >> halvings;
    // Moves on by whole halvings only, so the remainder counts next time: after 150 s at 60 s
    // each, 8 refusals become 2 and 30 s stay credited.
    source.lastRefusalMs += halvings * decayMs;
}

}  // namespace Agentd
