// The INVITE answer without a parse tree: one pass over the request's bytes finds what the response takes from it
// (the Via lines, From, To, Call-ID, CSeq) and checks the rest of the message, and the response is then written
// straight into the caller's buffer, with no heap allocation. It takes only requests in the plain form that the
// SIP parser reads and writes back unchanged; for anything else (folded or compact lines it does not know, several
// values on one line, escapes, quoted parameters, IPv6, headers the parser gives a structure it does not check)
// Parse returns false, and the caller uses the full path (CSipMessage and BuildResponse), which stays the
// reference: for a request Parse accepts, Build writes the same bytes BuildResponse would.
#pragma once

#include "agent/soft/Peer.h"
#include "agent/soft/Response.h"
#include "agent/soft/SipMessage.h"

#include <cstddef>
#include <cstdint>

namespace SoftAgent {

// A span of the request's bytes.
struct CTextSpan {
    const char* data = nullptr;
    size_t size = 0;
};

class CFastInvite {
public:
    static constexpr size_t kMaxVias = 16;
    static constexpr size_t kMaxViaParams = 16;
    static constexpr size_t kMaxUriParams = 8;

    struct CParam {
        CTextSpan name;
        CTextSpan value;  // size 0 and data null: no value
    };
    struct CUriParts {
        CTextSpan user;
        CTextSpan host;
        CTextSpan port;
        size_t paramCount = 0;
        CParam params[kMaxUriParams];
    };

    // Reads an INVITE in one pass. False means "use the full path": the request is not one this reader is sure of
    // (which includes every request the full path refuses). The spans point into data, which must outlive this.
    bool Parse(const char* data, size_t size);

    // Writes the response BuildResponse writes for this request into out; returns its length, or 0 when it does
    // not fit (nothing useful is left in out then).
    size_t Build(const CResponseDocument& document, const CPeer& source, uint64_t tagSalt, char* out,
                 size_t capacity) const;

    // A buffer of this size always holds what Build writes with this document and source: the request's own
    // lines, the document, and what the answer adds (longer header names, received, rport, a tag, Content-Length).
    size_t AnswerBound(const CResponseDocument& document, const CPeer& source) const
    {
        return m_nSize + document.statusLine.size() + document.headerLines.size() + document.body.size() +
               source.address.size() + 256;
    }

    // The same key TransactionKey gives for the parsed request, computed once by Parse.
    uint64_t TransactionKey() const { return m_nKey; }
    // The Call-ID as CSipMessage::CallId gives it.
    CTextSpan CallId() const { return m_callId; }
    // The From value as the request has it, tag included.
    CTextSpan From() const { return m_from; }

    // The Request-URI as CSipMessage::RequestUri reads it, with the same result.
    bool RequestUri(CSipUri& uri) const;
    // The Request-URI's user part (empty when it has none), and the value of its first parameter of this name
    // (lower case; empty for a flag); false when it has no such parameter.
    CTextSpan RequestUser() const { return m_requestUri.user; }
    bool RequestUriParam(const char* name, CTextSpan& value) const;
    // Whether To has a tag: the request is inside a dialog.
    bool HasToTag() const { return m_bToTag; }
    // Where the response to this request as a datagram goes, as ResponseDestination gives it.
    CPeer ResponseDestination(const CPeer& source) const;

private:
    struct CVia {
        CTextSpan text;      // the whole value, as the response repeats it
        CTextSpan sentBy;    // "SIP/2.0/UDP host:port", up to the first parameter
        CTextSpan protocol;
        CTextSpan host;
        CTextSpan port;      // size 0: none
        size_t paramCount = 0;
        CParam params[kMaxViaParams];
    };

    uint64_t ComputeKey() const;

    size_t m_nSize = 0;
    uint64_t m_nKey = 0;
    CUriParts m_requestUri;
    CVia m_vias[kMaxVias];
    size_t m_nVias = 0;
    CTextSpan m_from;
    CTextSpan m_fromTag;
    bool m_bFromTag = false;
    CTextSpan m_to;
    bool m_bToTag = false;
    CTextSpan m_callId;
    CTextSpan m_callIdNumber;
    CTextSpan m_callIdHost;
    CTextSpan m_cseq;
    CTextSpan m_cseqNumber;
    CTextSpan m_cseqMethod;
};

}  // namespace SoftAgent
