// Where a message came from or goes to: the one address type the transports, the engine and the SIP texts share.
#pragma once

#include "platform/Platform.h"

#include <string>

namespace SoftAgent {

struct CPeer {
    std::string address;  // dotted IPv4
    USHORT port = 0;
};

}  // namespace SoftAgent
