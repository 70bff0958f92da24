// The plug-in's ready-made REGISTER, completed for the sender that sends it, and what the registrar's answers to
// it say.
#pragma once

#include "agent/soft/SipMessage.h"

#include <cstdint>
#include <string>
#include <vector>

namespace SoftAgent {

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

// The plug-in's REGISTER as rendered, with another Call-ID, From tag and expiry, and when removeContact is set a
// second Contact that removes that URI's binding. The text is ours and was checked when it was prepared, so its
// header lines are whole lines.
std::string RewriteRegister(const std::string& rendered, const std::string& callId, const std::string& fromTag,
                            ULONG expires, const std::string& removeContact);

// How long the registrar granted the binding, in seconds: the expires parameter of the Contact that is ours, else
// the Expires header, else what was asked for.
ULONG GrantedExpires(const CSipMessage& response, const CRegisterRequest& request);

// Where the server that answered saw our request come from, as it wrote it into the top Via (RFC 3261 18.2.1
// received, RFC 3581 rport): received is empty when absent, rport 0 when absent or sent back without a value.
// False when either holds anything but a dotted IPv4 unicast address or a port from 1 to 65535: such a response
// tells nothing about our address.
bool ReadViaSource(const CSipMessage& response, std::string& received, USHORT& rport);

}  // namespace SoftAgent
