// How the agent treats requests to the registered contact while the host sleeps, as a user agent that is away
// would (RFC 3261): which request may wake the host, the answer every other request gets, and where a response
// to a datagram goes. Pure decisions over parsed messages, so the engine only moves bytes and keeps its tables.
#pragma once

#include "agent/soft/Options.h"
#include "agent/soft/Peer.h"
#include "agent/soft/RegisterRequest.h"
#include "agent/soft/SipMessage.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace SoftAgent {

// The registered contact as the plug-in's REGISTER names it: its user part and the URI parameters the plug-in
// gave (line=1, say); transport is the agent's own choice and is not compared.
struct CContactIdentity {
    bool known = false;
    std::string user;
    std::vector<std::pair<std::string, std::string>> params;  // names in lower case; value empty for a flag
};

// Reads the Contact of the completed REGISTER. False (identity.known false) when it has no user part.
bool ReadContactIdentity(const CRegisterRequest& request, CContactIdentity& identity);

// How a request reached the agent, for the wake rule.
struct CArrival {
    enum Path {
        kDatagram,        // UDP
        kOurConnection,   // a TCP connection the agent opened to the registrar
        kAcceptedStream,  // a TCP connection someone opened to the agent
    };
    Path path = kDatagram;
    CPeer source;
    std::chrono::steady_clock::time_point acceptedAt{};  // kAcceptedStream: when the agent accepted it
};

// What the wake rule knows of the registrar.
struct CRegistrarView {
    bool known = false;        // the agent registers, so the registrar's address is known
    std::string address;       // dotted IPv4
    // When the registrar first accepted our binding in this run (CRegisterClient::RegisteredAt); max() before.
    std::chrono::steady_clock::time_point registeredAt = std::chrono::steady_clock::time_point::max();
};

// True when a call that arrived this way may wake the host: under WakeSourceRule::Registrar, when it came from the
// registrar's address over UDP, over the connection we opened to it, or over one that it opened after it first
// accepted our binding. Without a registrar (an agent that only answers) or under WakeSourceRule::Anyone, any.
bool WakeSourceAllowed(WakeSourceRule rule, const CRegistrarView& registrar, const CArrival& arrival);

enum class AnswerKind {
    Absorb,    // send nothing (an ACK)
    Document,  // the response the filter's document makes (BuildResponse)
    Status,    // the agent's own response with status (BuildAnswer)
};

// Why a request got its answer, for counters and events.
enum class AnswerWhy {
    Call,            // a filter-matched INVITE for the registered contact: Document, wakes when allowed
    ForeignSource,   // the same, but not from where the registrar sends calls: Document, no wake
    OtherParameter,  // our user, but not the registered contact's URI parameter: Document, no wake
    NotOurUser,      // 404
    UnsupportedUri,  // 416: not a sip or sips URI
    BadExtension,    // 420: a Require header names an option; the agent supports none
    NoDialog,        // 481 to a request inside a dialog we do not have (a To tag), a re-INVITE included
    NoTransaction,   // 481 to a CANCEL whose INVITE we never answered
    Cancelled,       // 200 to a CANCEL of an INVITE already answered
    Method,          // the method's own answer from the table
    Filtered,        // another method a filter names: its document, never a wake
    Unknown,         // 501 to a method we do not know
    Ack,
};

struct CAnswer {
    AnswerKind kind = AnswerKind::Absorb;
    int status = 0;  // Status: the code sent; Document: 0 (the document's own)
    bool wake = false;
    AnswerWhy why = AnswerWhy::Ack;
};

struct CAnswerInput {
    const CContactIdentity* contact = nullptr;  // null or not known: every user is ours
    bool filterMatched = false;                 // a filter names the request's method
    bool wakeSourceAllowed = true;              // WakeSourceAllowed for the request's arrival
    bool cancelMatchesInvite = false;           // CANCEL only: CancelledInviteKey was answered lately
};

// The answer to a request that parsed. Deterministic: the same request and input give the same answer.
CAnswer DecideAnswer(const CSipMessage& request, const CAnswerInput& input);

// The response for a Status answer: the request's Via (received and rport filled in as for the 486), From, To
// with the tag BuildResponse would give (for a CANCEL, the tag of the INVITE's own response), Call-ID, CSeq,
// Allow and Accept where the status calls for them, Unsupported in a 420, no body. The same bytes for every
// retransmission. False when the request cannot be answered safely. The request's parse tree is changed on the way.
bool BuildAnswer(CSipMessage& request, const CAnswer& answer, const CPeer& source, uint64_t tagSalt,
                 std::string& response);

// The options a request's Require headers name, each once, in order (RFC 3261 20.32). The agent supports no SIP
// extension, so each of them makes a request other than ACK and CANCEL one it answers 420 Bad Extension, with an
// Unsupported header that lists them (8.2.2.3).
std::vector<std::string> RequiredOptions(const CSipMessage& request);

// The TransactionKey of the INVITE that a CANCEL names (RFC 3261 9.2: same branch, Call-ID, CSeq number, From
// tag), for looking it up among the transactions answered lately.
uint64_t CancelledInviteKey(const CSipMessage& cancel);

// Where a response to a request that came as a datagram goes (RFC 3261 18.2.2, RFC 3581): with rport in the top
// Via, back to the source address and port; without, to the source address (what received names whenever it
// differs from the sent-by host) and the sent-by port, 5060 (5061 for TLS) when none is given. maddr is not
// followed: the agent sends to no other host than the one the request came from.
CPeer ResponseDestination(const CSipMessage& request, const CPeer& source);

// The Allow header value the agent's answers carry.
extern const char kAllowedMethods[];

}  // namespace SoftAgent
