// An incoming SIP message, untrusted and parsed by libosip2: what the agent asks of it, and how the bytes that
// arrive are sorted before anything reads them.
#pragma once

#include "platform/Platform.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct osip_message;
struct osip_uri;
struct osip_list;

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

// libosip2 takes parameter names as char* although it never writes through them.
inline char* OsipName(const char* name)
{
    return const_cast<char*>(name);
}

// The value of a generic parameter of a parse tree's list ("" for one without a value); null when it is absent.
const char* ParamValue(osip_list* list, const char* name);

// Random lower-case hex text of the given length, for branches, tags and client nonces.
std::string RandomHex(size_t length);

}  // namespace SoftAgent
