// What the control port remembers of strangers, by source address: how many of their connections still wait for a
// good HELLO, and how often their HELLOs were refused, so that a guesser's next ones wait, longer with each
// refusal up to a cap, and are forgotten as the address stays quiet. Times are the caller's steady milliseconds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

namespace Agentd {

struct CControlLimits {
    unsigned pending = 64;           // connections at once without a good HELLO yet
    unsigned pendingPerAddress = 8;  // of them from one source address
    unsigned freeRefusals = 3;       // refused HELLOs from one address before its next ones wait
    unsigned backoffFirstMs = 1000;  // the first wait; each later refusal doubles it
    unsigned backoffMaxMs = 30000;
    unsigned backoffDecayMs = 60000;  // each such quiet time halves an address's count of refusals
    unsigned workers = 2;             // threads that run HELLOs' checks and CALLs
    unsigned logIntervalMs = 1000;    // one line per address and kind at most this often
};

class CSourceBook {
public:
    explicit CSourceBook(const CControlLimits& limits) : m_limits(limits) {}

    // The address's connections still without a good HELLO.
    unsigned Pending(uint32_t address) const;
    // Makes room for the address's record before its connection is counted; throws when memory is short.
    void Reserve(uint32_t address, uint64_t now);
    // A connection of a reserved address now waits for its HELLO.
    void AddPending(uint32_t address);
    // One of them authenticated or closed.
    void RemovePending(uint32_t address, uint64_t now);
    // Drops the address's record if nothing is left in it.
    void Forget(uint32_t address, uint64_t now);
    // Whether the address's HELLOs are refused unchecked now; if so, its refusals and how long it still waits.
    bool Blocked(uint32_t address, uint64_t now, unsigned& refusals, uint64_t& waitMs);
    // A HELLO of the address named an unknown host or a wrong token.
    void Refused(uint32_t address, uint64_t now);

private:
    struct CSource {
        unsigned pending = 0;
        unsigned refusals = 0;
        uint64_t lastRefusalMs = 0;
        uint64_t blockedUntilMs = 0;
    };

    // The address's record, made if it has none; a record with nothing left in it is dropped.
    CSource& Source(uint32_t address, uint64_t now);
    void Decay(CSource& source, uint64_t now) const;

    const CControlLimits& m_limits;
    std::map<uint32_t, CSource> m_sources;
};

}  // namespace Agentd
