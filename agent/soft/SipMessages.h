// The SIP texts the agent reads and writes: incoming messages (untrusted, parsed by libosip2), the response document
// completed into a real response, and the ready-made REGISTER completed for sending.
#pragma once

#include "platform/Platform.h"

#include <cstdint>
#include <string>
#include <vector>

struct osip_message;
struct osip_uri;

namespace SoftAgent {

// The parts of a SIP URI that say whom a request is for.
struct CSipUri {
    std::string user;  // as written (user parts compare case-sensitively)
    std::string host;  // lower-cased
    USHORT port = 0;   // 0 when the URI names none
    std::vector<std::pair<std::string, std::string>> params;  // names and values lower-cased, in order
};

// Reads a parsed URI; false when it has no host, or a port that is not a number below 65536.
bool ReadUri(const osip_uri* url, CSipUri& out);

// Owns one message that libosip2 parsed.
class CSipMessage {
public:
    CSipMessage() = default;
    ~CSipMessage();
    CSipMessage(const CSipMessage&) = delete;
    CSipMessage& operator=(const CSipMessage&) = delete;

    // Parses bytes from the network. False for anything the parser refuses, a NUL in the headers anywhere but as a
    // quoted-pair's second byte in a quoted string, and messages without what every message must carry: a Via with
    // a host, From, To, Call-ID and a CSeq whose method, in a request, is the request's own. A request whose
    // Request-URI is another scheme's absolute URI is read with a stand-in URI of scheme "unsupported" when the
    // parser refuses the URI itself.
    bool Parse(const char* data, size_t size);
    void Clear();

    osip_message* Raw() const { return m_message; }
    bool IsRequest() const;
    std::string Method() const;  // a request's method
    int Status() const;          // a response's status code
    std::string TopBranch() const;
    std::string CallId() const;
    std::string CSeqMethod() const;
    uint32_t CSeqNumber() const;
    // A request's Request-URI; false when it is not a SIP URI with a host.
    bool RequestUri(CSipUri& uri) const;

    // The byte that stands for a quoted NUL in the parse tree's text (0: the headers hold none); BuildResponse
    // writes NUL for it where it echoes From and To.
    char NulStandIn() const { return m_nulStandIn; }

private:
    bool ParseText(const char* data, size_t size);

    osip_message* m_message = nullptr;
    char m_nulStandIn = 0;
};

// Makes the libosip2 parser ready; safe to call from any thread, any number of times.
void InitSipParser();

enum class InboundKind {
    Keepalive,  // CR and LF only: a NAT keep-alive or its answer
    Oversized,
    Malformed,
    Request,
    Response,
};

// Sorts bytes that arrived; for Request and Response, message holds the parsed message.
InboundKind ClassifyInbound(const char* data, size_t size, size_t maxSize, CSipMessage& message);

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

struct CPeer {
    std::string address;  // dotted IPv4
    USHORT port = 0;
};

// The response to a request that a filter matched: the document's status line, the request's Via headers (the top
// one with received and rport as RFC 3261 and RFC 3581 have a server add them), From, To with a tag that is the
// same for every retransmission of the request, Call-ID, CSeq, the document's own headers, Content-Length and the
// empty line. False when the request cannot be answered safely. The request's parse tree is changed on the way.
bool BuildResponse(CSipMessage& request, const CResponseDocument& document, const CPeer& source, uint64_t tagSalt,
                   std::string& response);

// A key that is the same for a request and its retransmissions, and differs between transactions.
uint64_t TransactionKey(const CSipMessage& request);

// The ready-made REGISTER text completed for this sender, from which each new request is rendered.
class CRegisterRequest {
public:
    // Fills in the sender's own address where the host of the Via sent-by or of the Contact URI is empty and its
    // own port where their port is 0 (with replaceAddresses, sets both to them whatever the text holds: a sleep
    // proxy registers itself as the contact), and checks that the result is a REGISTER request the parser accepts.
    bool Prepare(const std::string& text, const std::string& ownAddress, USHORT ownPort, bool replaceAddresses = false);

    // One request: the given Via branch, CSeq number and, when not empty, an authorization header line (ending in
    // CR LF) before Content-Length.
    std::string Render(const std::string& branch, uint32_t cseq, const std::string& authorizationLine) const;

    uint32_t FirstCSeq() const { return m_nFirstCSeq; }
    const std::string& RequestUri() const { return m_requestUri; }
    const std::string& CallId() const { return m_callId; }
    ULONG Expires() const { return m_nExpires; }
    const std::string& ContactHost() const { return m_contactHost; }
    const std::string& ContactPort() const { return m_contactPort; }
    // The completed Contact URI as a parser reads it: what requests for this registration are sent to.
    const CSipUri& Contact() const { return m_contact; }
    bool HasContact() const { return m_bHasContact; }
    // The completed Via sent-by: where responses come back to, whatever the Contact says.
    const std::string& SentByHost() const { return m_sentByHost; }
    const std::string& SentByPort() const { return m_sentByPort; }
    // The Contact URI as written (inside its angle brackets when it has them).
    std::string ContactUriText() const;
    // This request with the Contact's host:port set to host:port, everything else (the Via sent-by, the Contact's
    // user part and parameters) byte for byte. False without a Contact.
    bool Readdressed(const std::string& host, USHORT port, CRegisterRequest& out) const;

private:
    std::string m_text;               // the header lines, each ending in CR LF
    std::vector<uint32_t> m_lineEnds;  // where each line's text ends in m_text, before its CR LF
    std::string m_body;
    size_t m_nViaLine = 0;
    size_t m_nBranchStart = 0;  // value of branch= within the Via line
    size_t m_nBranchLength = 0;
    size_t m_nCSeqLine = 0;
    std::string m_cseqRest;  // " REGISTER"
    size_t m_nContentLengthLine = SIZE_MAX;
    uint32_t m_nFirstCSeq = 1;
    std::string m_requestUri;
    std::string m_callId;
    ULONG m_nExpires = 3600;
    std::string m_contactHost;
    std::string m_contactPort;
    std::string m_sentByHost;
    std::string m_sentByPort;
    // Where the Contact's URI and its host:port are in the Contact line (offsets from the line's start).
    uint32_t m_nContactLine = 0;
    uint32_t m_nContactUriStart = 0;
    uint32_t m_nContactUriEnd = 0;
    uint32_t m_nContactHostStart = 0;
    uint32_t m_nContactHostEnd = 0;
    CSipUri m_contact;
    bool m_bHasContact = false;
};

// How long the registrar granted the binding, in seconds: the expires parameter of the Contact that is ours, else
// the Expires header, else what was asked for.
ULONG GrantedExpires(const CSipMessage& response, const CRegisterRequest& request);

// Where the server that answered saw our request come from, as it wrote it into the top Via (RFC 3261 18.2.1
// received, RFC 3581 rport): received is empty when absent, rport 0 when absent or sent back without a value.
// False when either holds anything but a dotted IPv4 unicast address or a port from 1 to 65535: such a response
// tells nothing about our address.
bool ReadViaSource(const CSipMessage& response, std::string& received, USHORT& rport);

// Random lower-case hex text of the given length, for branches, tags and client nonces.
std::string RandomHex(size_t length);

}  // namespace SoftAgent
