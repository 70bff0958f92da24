// Over the tree's 500 lines on purpose: the one-pass reader, the span helpers it is built from and the writer that
// answers from its spans are one unit, which one differential fuzzer holds to the full path byte for byte.
#include "agent/soft/FastInvite.h"

#include "agent/soft/SipSyntax.h"

#include <cstring>

namespace SoftAgent {
namespace {

bool Equal(const CTextSpan& span, const char* text)
{
    size_t n = std::strlen(text);
    return span.size == n && std::memcmp(span.data, text, n) == 0;
}

template <class Predicate>
size_t Run(const char* p, const char* end, Predicate allowed)
{
    const char* start = p;
    while (p < end && allowed(static_cast<unsigned char>(*p)))
        ++p;
    return static_cast<size_t>(p - start);
}

// ";name" or ";name=value" up to end, names lower-case. Calls onParam(name, value) for each.
template <class OnParam>
bool Params(const char* p, const char* end, OnParam onParam)
{
    while (p < end) {
        if (*p != ';')
            return false;
        ++p;
        size_t nameLength = Run(p, end, IsLowerNameByte);
        if (nameLength == 0)
            return false;
        CTextSpan name{p, nameLength};
        p += nameLength;
        CTextSpan value;
        if (p < end && *p == '=') {
            ++p;
            size_t valueLength = Run(p, end, IsTokenByte);
            if (valueLength == 0)
                return false;
            value = CTextSpan{p, valueLength};
            p += valueLength;
        }
        if (!onParam(name, value))
            return false;
    }
    return true;
}

// "sip:" or "sips:", [user "@"] host [":" port], then parameters: the URI form the parser writes back unchanged.
// parts, when given, gets the pieces.
bool PlainUri(const char* p, const char* end, CFastInvite::CUriParts* parts = nullptr)
{
    if (end - p >= 4 && std::memcmp(p, "sip:", 4) == 0)
        p += 4;
    else if (end - p >= 5 && std::memcmp(p, "sips:", 5) == 0)
        p += 5;
    else
        return false;
    const char* at = static_cast<const char*>(std::memchr(p, '@', static_cast<size_t>(end - p)));
    bool user = at != nullptr;
    if (at) {
        size_t userLength = Run(p, at, [](unsigned char c) { return IsPlainByte(c) || c == '+'; });
        if (userLength == 0 || p + userLength != at)
            return false;
        if (parts)
            parts->user = CTextSpan{p, userLength};
        p = at + 1;
    }
    // The parser refuses a one-character host without a user ("sip:h").
    size_t host = p < end && IsAlnum(static_cast<unsigned char>(*p)) ? Run(p, end, IsHostNameByte) : 0;
    if (host == 0 || (!user && host < 2))
        return false;
    if (parts)
        parts->host = CTextSpan{p, host};
    p += host;
    if (p < end && *p == ':') {
        ++p;
        size_t digits = Run(p, end, IsDigit);
        if (digits == 0 || digits > 5)
            return false;
        if (parts)
            parts->port = CTextSpan{p, digits};
        p += digits;
    }
    return Params(p, end, [parts](const CTextSpan& name, const CTextSpan& value) {
        // The parser keeps x-obp and x-obr for itself and leaves them out when it writes a URI back.
        if (name.size >= 4 && std::memcmp(name.data, "x-ob", 4) == 0)
            return false;
        // URI parameter values go through the parser's escaping: only plain ones come back the same.
        for (size_t i = 0; i < value.size; ++i) {
            if (!IsPlainByte(static_cast<unsigned char>(value.data[i])))
                return false;
        }
        if (parts) {
            if (parts->paramCount == CFastInvite::kMaxUriParams)
                return false;
            parts->params[parts->paramCount++] = CFastInvite::CParam{name, value};
        }
        return true;
    });
}

void AssignLower(std::string& out, const CTextSpan& text)
{
    out.assign(text.data ? text.data : "", text.size);
    for (char& c : out)
        c = LowerByte(c);
}

// [display-name SP] "<" URI ">" *(";" param): From, To, Contact. tag, when found, is the first tag parameter.
bool NameAddr(const char* p, const char* end, CTextSpan* tag, bool* haveTag)
{
    if (p < end && *p == '"') {
        ++p;
        p += Run(p, end, [](unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
        if (p >= end || *p != '"')
            return false;
        ++p;
        if (end - p < 2 || p[0] != ' ' || p[1] != '<')
            return false;
        ++p;
    } else if (p < end && *p != '<') {
        // Words with one space between them and one before the "<".
        for (;;) {
            size_t word = Run(p, end, IsTokenByte);
            if (word == 0)
                return false;
            p += word;
            if (end - p < 2 || *p != ' ')
                return false;
            ++p;
            if (*p == '<')
                break;
        }
    }
    if (p >= end || *p != '<')
        return false;
    ++p;
    const char* close = static_cast<const char*>(std::memchr(p, '>', static_cast<size_t>(end - p)));
    if (!close || !PlainUri(p, close))
        return false;
    p = close + 1;
    return Params(p, end, [tag, haveTag](const CTextSpan& name, const CTextSpan& value) {
        if (tag && !*haveTag && Equal(name, "tag")) {
            *tag = value;
            *haveTag = true;
        }
        return true;
    });
}

uint64_t HashSpan(uint64_t hash, const CTextSpan& text)
{
    return HashField(hash, text.data, text.size);
}

// Bounded writes into the caller's buffer; once anything does not fit, nothing more is written.
class CWriter {
public:
    CWriter(char* out, size_t capacity) : m_out(out), m_capacity(out ? capacity : 0) {}
    void Put(const char* text, size_t size)
    {
        // m_length never exceeds m_capacity, so the subtraction cannot wrap, while adding size to
        // m_length could. The flag also blocks a later, shorter piece that would still fit and
        // leave a gap in the message.
        if (!m_bOk || size > m_capacity - m_length) {
            m_bOk = false;
            return;
        }
        std::memcpy(m_out + m_length, text, size);
        m_length += size;
    }
    void Put(const CTextSpan& span) { Put(span.data, span.size); }
    void Put(const char* text) { Put(text, std::strlen(text)); }
    void Put(const std::string& text) { Put(text.data(), text.size()); }
    void PutDecimal(uint64_t value)
    {
        // Twenty digits hold the largest 64-bit value. They come out lowest first, 407 as 7, 0, 4,
        // and are then reversed; the loop body runs once even for zero, which prints as "0".
        char digits[20];
        size_t n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value);
        char text[20];
        for (size_t i = 0; i < n; ++i)
            text[i] = digits[n - 1 - i];
        Put(text, n);
    }
    // Zero tells the caller that the message did not fit, whatever part of it is already in the
    // buffer.
    size_t Length() const { return m_bOk ? m_length : 0; }

private:
    char* m_out;
    size_t m_capacity;
    size_t m_length = 0;
    bool m_bOk = true;
};

}  // namespace

bool CFastInvite::Parse(const char* data, size_t size)
{
    // Only what a parse reads back is reset: the Via table is large and filled as far as m_nVias says.
    m_nVias = 0;
    m_from = m_fromTag = m_to = m_callId = m_callIdNumber = m_callIdHost = m_cseq = m_cseqNumber = m_cseqMethod =
        CTextSpan();
    m_bFromTag = m_bToTag = false;
    m_nSize = size;
    if (!data || size < 7 || std::memcmp(data, "INVITE ", 7) != 0)
        return false;
    const char* end = data + size;
    const char* p = data + 7;

    // The request line, then one header line at a time; every line ends in CR LF and holds printable ASCII only.
    bool first = true;
    bool haveFrom = false, haveTo = false, haveCallId = false, haveCSeq = false, haveLength = false, haveType = false;
    uint32_t declaredLength = 0;
    for (;;) {
        const char* line = p;
        p += Run(p, end, IsPrintable);
        if (end - p < 2 || p[0] != '\r' || p[1] != '\n')
            return false;
        const char* lineEnd = p;
        p += 2;
        if (first) {
            first = false;
            const char* space = static_cast<const char*>(std::memchr(line, ' ', static_cast<size_t>(lineEnd - line)));
            m_requestUri = CUriParts();
            if (!space || !PlainUri(line, space, &m_requestUri))
                return false;
            if (lineEnd - space != 8 || std::memcmp(space, " SIP/2.0", 8) != 0)
                return false;
            continue;
        }
        if (line == lineEnd)
            break;  // the empty line: the body follows
        size_t nameLength = Run(line, lineEnd, IsTokenByte);
        const char* colon = line + nameLength;
        if (nameLength == 0 || colon >= lineEnd || *colon != ':')
            return false;  // a folded line, a space before the colon, or no header at all
        const char* value = colon + 1;
        while (value < lineEnd && *value == ' ')
            ++value;
        if (value == lineEnd || lineEnd[-1] == ' ')
            return false;
        const char* name = line;
        auto is = [name, nameLength](const char* longName, const char* compact) {
            return EqualNoCase(name, nameLength, longName) || (compact && EqualNoCase(name, nameLength, compact));
        };
        CTextSpan text{value, static_cast<size_t>(lineEnd - value)};
        if (is("via", "v")) {
            if (m_nVias == kMaxVias)
                return false;
            CVia& via = m_vias[m_nVias++];
            via.text = text;
            via.paramCount = 0;
            const char* q = value;
            if (lineEnd - q < 9 || std::memcmp(q, "SIP/2.0/", 8) != 0)
                return false;
            q += 8;
            size_t protocol = Run(q, lineEnd, [](unsigned char c) { return c >= 'A' && c <= 'Z'; });
            if (protocol == 0)
                return false;
            via.protocol = CTextSpan{q, protocol};
            q += protocol;
            if (q >= lineEnd || *q != ' ')
                return false;
            ++q;
            if (q >= lineEnd || !IsAlnum(static_cast<unsigned char>(*q)))
                return false;
            size_t host = Run(q, lineEnd, IsHostNameByte);
            if (host < 2)
                return false;
            via.host = CTextSpan{q, host};
            via.port = CTextSpan();
            q += host;
            if (q < lineEnd && *q == ':') {
                ++q;
                size_t digits = Run(q, lineEnd, IsDigit);
                if (digits == 0 || digits > 5)
                    return false;
                via.port = CTextSpan{q, digits};
                q += digits;
            }
            via.sentBy = CTextSpan{value, static_cast<size_t>(q - value)};
            bool ok = Params(q, lineEnd, [&via](const CTextSpan& paramName, const CTextSpan& paramValue) {
                if (via.paramCount == kMaxViaParams)
                    return false;
                via.params[via.paramCount++] = CParam{paramName, paramValue};
                return true;
            });
            if (!ok)
                return false;
        } else if (is("from", "f")) {
            if (haveFrom || !NameAddr(value, lineEnd, &m_fromTag, &m_bFromTag))
                return false;
            haveFrom = true;
            m_from = text;
        } else if (is("to", "t")) {
            CTextSpan tag;
            if (haveTo || !NameAddr(value, lineEnd, &tag, &m_bToTag))
                return false;
            haveTo = true;
            m_to = text;
        } else if (is("call-id", "i")) {
            if (haveCallId)
                return false;
            haveCallId = true;
            size_t word = Run(value, lineEnd, IsTokenByte);
            const char* q = value + word;
            if (word == 0)
                return false;
            m_callIdNumber = CTextSpan{value, word};
            if (q < lineEnd) {
                if (*q != '@')
                    return false;
                ++q;
                size_t host = Run(q, lineEnd, IsTokenByte);
                if (host == 0 || q + host != lineEnd)
                    return false;
                m_callIdHost = CTextSpan{q, host};
            }
            m_callId = text;
        } else if (is("cseq", nullptr)) {
            if (haveCSeq)
                return false;
            haveCSeq = true;
            size_t digits = Run(value, lineEnd, IsDigit);
            uint32_t number = 0;
            if (!ParseNumber(value, digits, number))
                return false;
            const char* q = value + digits;
            if (lineEnd - q != 7 || std::memcmp(q, " INVITE", 7) != 0)
                return false;
            m_cseq = text;
            m_cseqNumber = CTextSpan{value, digits};
            m_cseqMethod = CTextSpan{q + 1, 6};
        } else if (is("content-length", "l")) {
            if (haveLength || !ParseNumber(value, text.size, declaredLength))
                return false;
            haveLength = true;
        } else if (is("contact", "m")) {
            if (!(text.size == 1 && *value == '*') && !NameAddr(value, lineEnd, nullptr, nullptr))
                return false;
        } else if (is("content-type", "c")) {
            // type "/" subtype and plain parameters; a multipart body is one the parser takes apart.
            if (haveType || EqualNoCase(value, text.size < 9 ? text.size : 9, "multipart"))
                return false;
            haveType = true;
            size_t type = Run(value, lineEnd, IsPlainByte);
            const char* q = value + type;
            if (type == 0 || q >= lineEnd || *q != '/')
                return false;
            ++q;
            size_t subtype = Run(q, lineEnd, [](unsigned char c) { return IsPlainByte(c) || c == '+'; });
            if (subtype == 0)
                return false;
            q += subtype;
            bool ok = Params(q, lineEnd,
                             [](const CTextSpan&, const CTextSpan& paramValue) { return paramValue.size > 0; });
            if (!ok)
                return false;
        } else if (is("require", nullptr)) {
            // An option the caller requires is one we do not support: the full path answers 420 instead.
            return false;
        } else if (is("accept", nullptr) || is("accept-encoding", nullptr) || is("accept-language", nullptr) ||
                   is("alert-info", nullptr) || is("authentication-info", nullptr) || is("authorization", nullptr) ||
                   is("call-info", nullptr) || is("content-encoding", "e") || is("error-info", nullptr) ||
                   is("mime-version", nullptr) || is("proxy-authenticate", nullptr) ||
                   is("proxy-authentication-info", nullptr) || is("proxy-authorization", nullptr) ||
                   is("record-route", nullptr) || is("route", nullptr) || is("www-authenticate", nullptr) ||
                   is("allow", nullptr)) {
            // Headers the parser gives a structure of their own, which this reader does not check.
            return false;
        }
    }
    if (m_nVias == 0 || !haveFrom || !haveTo || !haveCallId || !haveCSeq)
        return false;
    // A datagram shorter than its Content-Length was cut on the way.
    if (haveLength && declaredLength > static_cast<size_t>(end - p))
        return false;
    // Once per request: the responder's memory of transactions and the answer's tag both take it.
    m_nKey = ComputeKey();
    return true;
}

bool CFastInvite::RequestUri(CSipUri& uri) const
{
    uri.user.assign(m_requestUri.user.data ? m_requestUri.user.data : "", m_requestUri.user.size);
    AssignLower(uri.host, m_requestUri.host);
    uri.port = 0;
    uri.params.clear();
    if (m_requestUri.port.size) {
        uint32_t port = 0;
        if (!ParseNumber(m_requestUri.port.data, m_requestUri.port.size, port) || port > 65535)
            return false;
        uri.port = static_cast<USHORT>(port);
    }
    uri.params.resize(m_requestUri.paramCount);
    for (size_t i = 0; i < m_requestUri.paramCount; ++i) {
        AssignLower(uri.params[i].first, m_requestUri.params[i].name);
        AssignLower(uri.params[i].second, m_requestUri.params[i].value);
    }
    return true;
}

bool CFastInvite::RequestUriParam(const char* name, CTextSpan& value) const
{
    for (size_t i = 0; i < m_requestUri.paramCount; ++i) {
        // The first of repeated parameters wins, and value is left alone when there is none. name
        // must be in lower case, as the stored names are.
        if (Equal(m_requestUri.params[i].name, name)) {
            value = m_requestUri.params[i].value;
            return true;
        }
    }
    return false;
}

CPeer CFastInvite::ResponseDestination(const CPeer& source) const
{
    if (m_nVias == 0)
        return source;
    const CVia& top = m_vias[0];
    for (size_t i = 0; i < top.paramCount; ++i) {
        if (Equal(top.params[i].name, "rport"))
            return source;
    }
    CPeer destination;
    destination.address = source.address;
    destination.port = Equal(top.protocol, "TLS") ? 5061 : 5060;
    if (top.port.size) {
        uint32_t port = 0;
        // A port no socket can have is no destination; the source at least is one.
        if (!ParseNumber(top.port.data, top.port.size, port) || port == 0 || port > 65535)
            return source;
        destination.port = static_cast<USHORT>(port);
    }
    return destination;
}

uint64_t CFastInvite::ComputeKey() const
{
    CTextSpan branch;
    const CVia& top = m_vias[0];
    for (size_t i = 0; i < top.paramCount; ++i) {
        if (Equal(top.params[i].name, "branch")) {
            branch = top.params[i].value;
            break;
        }
    }
    uint64_t hash = kFieldHashSeed;
    hash = HashSpan(hash, branch);
    hash = HashSpan(hash, m_callIdNumber);
    hash = HashSpan(hash, m_callIdHost);
    hash = HashSpan(hash, m_cseqNumber);
    hash = HashSpan(hash, m_cseqMethod);
    hash = HashSpan(hash, m_bFromTag ? m_fromTag : CTextSpan());
    return hash;
}

size_t CFastInvite::Build(const CResponseDocument& document, const CPeer& source, uint64_t tagSalt, char* out,
                          size_t capacity) const
{
    if (m_nVias == 0)
        return 0;
    CWriter w(out, capacity);
    w.Put(document.statusLine);
    w.Put("\r\n", 2);

    // The top Via gets received and rport as a server adds them; the others go back as they came.
    const CVia& top = m_vias[0];
    const CParam* rport = nullptr;
    const CParam* received = nullptr;
    for (size_t i = 0; i < top.paramCount; ++i) {
        if (!rport && Equal(top.params[i].name, "rport"))
            rport = &top.params[i];
        if (!received && Equal(top.params[i].name, "received"))
            received = &top.params[i];
    }
    bool setReceived = rport || source.address.size() != top.host.size ||
                       std::memcmp(source.address.data(), top.host.data, top.host.size) != 0;
    w.Put("Via: ", 5);
    w.Put(top.sentBy);
    for (size_t i = 0; i < top.paramCount; ++i) {
        const CParam& param = top.params[i];
        w.Put(";", 1);
        w.Put(param.name);
        if (&param == received && setReceived) {
            w.Put("=", 1);
            w.Put(source.address);
        } else if (&param == rport) {
            w.Put("=", 1);
            w.PutDecimal(source.port);
        } else if (param.value.data) {
            w.Put("=", 1);
            w.Put(param.value);
        }
    }
    if (setReceived && !received) {
        w.Put(";received=", 10);
        w.Put(source.address);
    }
    w.Put("\r\n", 2);
    for (size_t i = 1; i < m_nVias; ++i) {
        w.Put("Via: ", 5);
        w.Put(m_vias[i].text);
        w.Put("\r\n", 2);
    }
    w.Put("From: ", 6);
    w.Put(m_from);
    w.Put("\r\nTo: ", 6);
    w.Put(m_to);
    if (!m_bToTag) {
        char tag[kResponseTagLength];
        WriteResponseTag(ResponseTag(TransactionKey(), tagSalt), tag);
        w.Put(";tag=", 5);
        w.Put(tag, kResponseTagLength);
    }
    w.Put("\r\nCall-ID: ", 11);
    w.Put(m_callId);
    w.Put("\r\nCSeq: ", 8);
    w.Put(m_cseq);
    w.Put("\r\n", 2);
    w.Put(document.headerLines);
    w.Put("Content-Length: ", 16);
    w.PutDecimal(document.body.size());
    w.Put("\r\n\r\n", 4);
    w.Put(document.body);
    return w.Length();
}

}  // namespace SoftAgent
