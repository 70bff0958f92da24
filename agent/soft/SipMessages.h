// The SIP texts the agent reads and writes, for the units that use them all: incoming messages, the response
// document completed into a real response, and the ready-made REGISTER completed for sending.
#pragma once

#include "agent/soft/RegisterRequest.h"
#include "agent/soft/Response.h"
#include "agent/soft/SipMessage.h"
