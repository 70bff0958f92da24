// What the transports hand the engine: each message as it arrived, where from and how, and the loss of a
// connection that a run opened to its registrar.
#pragma once

#include "agent/soft/Counters.h"
#include "agent/soft/Events.h"
#include "agent/soft/Peer.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace SoftAgent {

struct CDelivery {
    bool stream = false;      // over TCP
    CPeer from;
    uint32_t fromAddress = 0;  // over UDP: from's address in binary (network order); 0 over TCP
    uint64_t owner = 0;       // over a connection a run opened to its registrar: that run's id
    std::chrono::steady_clock::time_point opened{};  // over TCP: when the connection was made or accepted
    unsigned stripe = 0;      // the reading thread's counter stripe
};

// An event to post once the reply has gone: the wake. A host may stop its agent the moment it hears of it, and the
// agent's next datagram (the removal of its binding) must not overtake the answer that woke the host.
struct CDeferredEvent {
    std::shared_ptr<CEventSink> sink;
    CEvent event;
    void Post()
    {
        if (!sink)
            return;
        sink->Post(std::move(event));
        sink.reset();
    }
};

class IInbound {
public:
    // One message (or what a datagram held); reply is sent back the way it came, empty for nothing: over TCP on
    // its connection, over UDP to replyTo, which starts as the source and whose port the engine may change.
    // after is posted once the reply has been handed to the socket.
    virtual void OnMessage(const char* data, size_t size, const CDelivery& delivery, std::string& reply,
                           CPeer& replyTo, CDeferredEvent& after) = 0;
    // The connection that the run owner opened to its registrar closed or could not be made.
    virtual void OnConnectionLost(uint64_t owner) = 0;
    virtual void Count(unsigned stripe, CounterId id) = 0;

protected:
    ~IInbound() = default;
};

}  // namespace SoftAgent
