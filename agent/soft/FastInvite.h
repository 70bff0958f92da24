// The INVITE answer without a parse tree: one pass over the request's bytes finds what the response takes from it
// (the Via lines, From, To, Call-ID, CSeq) and checks the rest of the message, and the response is then written
// straight into the caller's buffer, with no heap allocation. It takes only requests in the plain form that the
// SIP parser reads and writes back unchanged; for anything else (folded or compact lines it does not know, several
// values on one line, escapes, quoted parameters, IPv6, headers the parser gives a structure it does not check)
// Parse returns false, and the caller uses the full path (CSipMessage and BuildResponse), which stays the
// reference: for a request Parse accepts, Build writes the same bytes BuildResponse would.
#pragma once

#include "agent/soft/SipMessages.h"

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

    // Reads an INVITE in one pass. False means "use the full path": the request is not one this reader is sure of
    // (which includes every request the full path refuses). The spans point into data, which must outlive this.
    bool Parse(const char* data, size_t size);

    // Writes the response BuildResponse writes for this request into out; returns its length, or 0 when it does
    // not fit (nothing useful is left in out then).
    size_t Build(const CResponseDocument& document, const CPeer& source, uint64_t tagSalt, char* out,
                 size_t capacity) const;

    // The same key TransactionKey gives for the parsed request.
    uint64_t TransactionKey() const;
    // The Call-ID as CSipMessage::CallId gives it.
    CTextSpan CallId() const { return m_callId; }

private:
    struct CParam {
        CTextSpan name;
        CTextSpan value;  // size 0 and data null: no value
    };
    struct CVia {
        CTextSpan text;      // the whole value, as the response repeats it
        CTextSpan sentBy;    // "SIP/2.0/UDP host:port", up to the first parameter
        CTextSpan host;
        size_t paramCount = 0;
        CParam params[kMaxViaParams];
    };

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
