// What the transports hand the engine: each message as it arrived, where from and how, and the loss of a
// connection that a run opened to its registrar.
#pragma once

#include "agent/soft/Counters.h"
#include "agent/soft/SipMessages.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace SoftAgent {

struct CDelivery {
    bool stream = false;      // over TCP
    CPeer from;
    uint64_t owner = 0;       // over a connection a run opened to its registrar: that run's id
    unsigned stripe = 0;      // the reading thread's counter stripe
};

class IInbound {
public:
    // One message (or what a datagram held); reply is sent back the way it came, empty for nothing.
    virtual void OnMessage(const char* data, size_t size, const CDelivery& delivery, std::string& reply) = 0;
    // The connection that the run owner opened to its registrar closed or could not be made.
    virtual void OnConnectionLost(uint64_t owner) = 0;
    virtual void Count(unsigned stripe, CounterId id) = 0;

protected:
    ~IInbound() = default;
};

}  // namespace SoftAgent
