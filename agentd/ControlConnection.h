// What the control port keeps of one connection and of one job on its workers, shared by the loop's own file and
// the one of a connection's frames.
#pragma once

#include "agent/remote/Protocol.h"
#include "agentd/ControlServer.h"
#include "platform/Fd.h"

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <string>

namespace Agentd {

struct CSslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// The ERROR's text for a code.
const char* ControlErrorText(uint32_t code);
// An address in network order, as dotted quad.
std::string ControlAddressText(uint32_t address);

struct CControlServer::CConnection {
    uint64_t id = 0;
    CFd fd;
    std::unique_ptr<SSL, CSslFree> ssl;
    uint32_t address = 0;  // network order, the key of its source
    std::string peer;
    bool handshaken = false;
    bool authenticated = false;
    bool busy = false;             // a job of it is with the workers
    bool closeAfterWrite = false;  // what is left to write is the last
    bool refused = false;          // its refusal was the line logged for it
    const char* closing = "closed";
    std::shared_ptr<CHostAgents> host;
    std::string who;
    Remote::CFrameReader reader;
    Remote::CFrameWriter out;
    size_t outOffset = 0;
    uint64_t helloDeadline = 0;
    uint64_t deadline = 0;
    uint32_t events = 0;
};

struct CControlServer::CJob {
    uint64_t connection = 0;
    bool hello = false;
    bool missedCalls = false;  // a MISSED_CALLS frame, not a CALL
    uint32_t frameId = 0;
    Remote::CFrame frame;
    std::string name;  // a HELLO's host name, for the log
    std::shared_ptr<CHostAgents> host;  // a CALL's host; a HELLO's answer
    bool ok = false;
    Remote::CFrameWriter answer;
};

}  // namespace Agentd
