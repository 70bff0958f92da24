// The answer the agent sends on its own: the response document as the plug-in gave it, completed for one request
// into a real response.
#pragma once

#include "agent/soft/Peer.h"
#include "agent/soft/SipMessage.h"

#include <cstdint>
#include <string>

namespace SoftAgent {

// The response document as the agent keeps it, split into its parts.
struct CResponseDocument {
    std::string statusLine;   // "SIP/2.0 486 Busy Here", no line end
    int statusCode = 0;
    std::string headerLines;  // each ending in CR LF; none of those a response takes from its request
    std::string body;
};

// Splits a document as its lengths describe it. False when the lengths do not fit the text, the start line is not
// the status line of a final non-2xx response, or a header line is not one.
bool ParseDocument(const char* text, ULONG startLength, ULONG headerLength, ULONG bodyLength,
                   CResponseDocument& document);

// The response to a request that a filter matched: the document's status line, the request's Via headers (the top
// one with received and rport as RFC 3261 and RFC 3581 have a server add them), From, To with a tag that is the
// same for every retransmission of the request, Call-ID, CSeq, the document's own headers, Content-Length and the
// empty line. False when the request cannot be answered safely. The request's parse tree is changed on the way.
bool BuildResponse(CSipMessage& request, const CResponseDocument& document, const CPeer& source, uint64_t tagSalt,
                   std::string& response);

// A key that is the same for a request and its retransmissions, and differs between transactions.
uint64_t TransactionKey(const CSipMessage& request);

}  // namespace SoftAgent
