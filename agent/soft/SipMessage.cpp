#include "agent/soft/SipMessage.h"

#include "agent/soft/SipSyntax.h"

#include <osipparser2/osip_message.h>
#include <osipparser2/osip_parser.h>
#include <osipparser2/osip_port.h>

#include <cstring>
#include <mutex>
#include <random>
#include <vector>

namespace SoftAgent {
namespace {

// Where the header section ends: the first LF that an empty line follows, or size when there is none.
size_t HeaderSectionSize(const char* data, size_t size)
{
    for (size_t i = 0; i + 1 < size; ++i) {
        if (data[i] == '\n' && (data[i + 1] == '\n' || (data[i + 1] == '\r' && i + 2 < size && data[i + 2] == '\n')))
            return i;
    }
    return size;
}

// A copy of the message in which each NUL among the headers that is the second byte of a quoted-pair in a quoted
// string is a byte found nowhere else in them (so that it can be told back); false for any other NUL there, or when
// every stand-in byte is taken. A quoted string ends with its header field.
bool ReplaceQuotedNuls(const char* data, size_t size, size_t headerSize, std::string& copy, char& standIn)
{
    bool present[256] = {};
    std::vector<size_t> nuls;
    bool quoted = false;
    for (size_t i = 0; i < headerSize; ++i) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        present[c] = true;
        if (c == 0)
            return false;
        if (c == '\n' && (i + 1 >= headerSize || (data[i + 1] != ' ' && data[i + 1] != '\t'))) {
            quoted = false;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (quoted && c == '\\' && i + 1 < headerSize && data[i + 1] != '\r' && data[i + 1] != '\n') {
            ++i;
            present[static_cast<unsigned char>(data[i])] = true;
            if (data[i] == '\0')
                nuls.push_back(i);
        }
    }
    // A quoted-pair holds 7-bit bytes only, so that a byte above them cannot be mistaken for one of its own.
    int spare = 0;
    for (int c = 0xff; c >= 0x80 && !spare; --c) {
        if (!present[c])
            spare = c;
    }
    if (!spare)
        return false;
    standIn = static_cast<char>(spare);
    copy.assign(data, size);
    for (size_t at : nuls)
        copy[at] = standIn;
    return true;
}

// RFC 3986 scheme: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ).
bool IsScheme(const char* p, size_t size)
{
    if (size == 0 || !IsAlnum(static_cast<unsigned char>(p[0])) || IsDigit(static_cast<unsigned char>(p[0])))
        return false;
    for (size_t i = 1; i < size; ++i) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (!IsAlnum(c) && c != '+' && c != '-' && c != '.')
            return false;
    }
    return true;
}

// The request with its Request-URI replaced by one the parser reads, when that URI is an absolute URI of another
// scheme than sip or sips; false for anything else (a malformed SIP URI stays refused).
bool ReplaceForeignRequestUri(const char* data, size_t size, std::string& out)
{
    const char* end = data + size;
    const char* lineEnd = static_cast<const char*>(std::memchr(data, '\n', size));
    if (!lineEnd)
        return false;
    const char* uri = static_cast<const char*>(std::memchr(data, ' ', static_cast<size_t>(lineEnd - data)));
    if (!uri || uri == data)
        return false;
    ++uri;
    const char* uriEnd = static_cast<const char*>(std::memchr(uri, ' ', static_cast<size_t>(lineEnd - uri)));
    if (!uriEnd)
        return false;
    const char* colon = static_cast<const char*>(std::memchr(uri, ':', static_cast<size_t>(uriEnd - uri)));
    if (!colon || colon + 1 == uriEnd || !IsScheme(uri, static_cast<size_t>(colon - uri)))
        return false;
    std::string scheme(uri, colon);
    if (EqualNoCase(scheme, "sip") || EqualNoCase(scheme, "sips"))
        return false;
    for (const char* p = colon + 1; p < uriEnd; ++p) {
        if (*p <= 0x20 || *p >= 0x7f)
            return false;
    }
    out.assign(data, uri);
    out += "unsupported:uri";
    out.append(uriEnd, end);
    return true;
}

void IgnoreParserTrace(const char*, int, osip_trace_level_t, const char*, va_list)
{
}

}  // namespace

const char* ParamValue(osip_list_t* list, const char* name)
{
    osip_generic_param_t* param = nullptr;
    if (osip_generic_param_get_byname(list, OsipName(name), &param) != 0 || !param)
        return nullptr;
    return param->gvalue ? param->gvalue : "";
}

void InitSipParser()
{
    static std::once_flag once;
    std::call_once(once, [] {
        parser_init();
        // The parser would report every malformed message from the network on stderr; those are counted instead.
        osip_trace_initialize_func(END_TRACE_LEVEL, &IgnoreParserTrace);
        for (int level = 0; level < END_TRACE_LEVEL; ++level)
            osip_trace_disable_level(static_cast<osip_trace_level_t>(level));
    });
}

CSipMessage::~CSipMessage()
{
    Clear();
}

void CSipMessage::Clear()
{
    if (m_message)
        osip_message_free(m_message);
    m_message = nullptr;
    m_nulStandIn = 0;
}

bool CSipMessage::Parse(const char* data, size_t size)
{
    Clear();
    if (!data || size == 0)
        return false;
    InitSipParser();
    // libosip2 works on C strings: a NUL among the headers would make it see another message than the bytes. The
    // one NUL RFC 3261 allows there, a quoted-pair's in a quoted string, is handed over as a stand-in byte.
    size_t headerSize = HeaderSectionSize(data, size);
    std::string copy;
    const char* text = data;
    char standIn = 0;
    if (std::memchr(data, '\0', headerSize)) {
        if (!ReplaceQuotedNuls(data, size, headerSize, copy, standIn))
            return false;
        text = copy.data();
    }
    if (!ParseText(text, size)) {
        // A Request-URI of a scheme we do not serve is still a request, owed a 416; the parser refuses some such
        // URIs (a one-character part), which nothing but that answer reads, so it gets one it takes instead.
        std::string retry;
        if (!ReplaceForeignRequestUri(text, size, retry) || !ParseText(retry.data(), retry.size()))
            return false;
    }
    m_nulStandIn = standIn;
    return true;
}

bool CSipMessage::ParseText(const char* data, size_t size)
{
    Clear();
    size_t bodyStart = HeaderSectionSize(data, size);
    bodyStart = bodyStart == size ? size : bodyStart + (data[bodyStart + 1] == '\n' ? 2 : 3);
    osip_message_t* message = nullptr;
    if (osip_message_init(&message) != 0 || !message)
        return false;
    if (osip_message_parse(message, data, size) != 0) {
        osip_message_free(message);
        return false;
    }
    m_message = message;

    osip_via_t* via = static_cast<osip_via_t*>(osip_list_get(&message->vias, 0));
    bool valid = via && via->host && *via->host && via->protocol && message->from && message->to &&
                 message->call_id && message->call_id->number && *message->call_id->number && message->cseq &&
                 message->cseq->method && message->cseq->number;
    uint32_t number = 0;
    if (valid)
        valid = ParseNumber(message->cseq->number, number);
    // Another version is another protocol; a body shorter than its Content-Length says the message was cut
    // (over a stream the framer hands over exactly the declared body, so this only ever refuses datagrams).
    if (valid)
        valid = message->sip_version && std::strcmp(message->sip_version, "SIP/2.0") == 0;
    if (valid && message->content_length) {
        uint32_t declared = 0;
        valid = ParseNumber(message->content_length->value, declared) && declared <= size - bodyStart;
    }
    if (valid && MSG_IS_REQUEST(message)) {
        valid = message->sip_method && message->req_uri && std::strcmp(message->sip_method, message->cseq->method) == 0;
    } else if (valid) {
        valid = message->status_code >= 100 && message->status_code <= 699;
    }
    if (!valid)
        Clear();
    return valid;
}

bool CSipMessage::IsRequest() const
{
    return m_message && MSG_IS_REQUEST(m_message);
}

std::string CSipMessage::Method() const
{
    return m_message && m_message->sip_method ? m_message->sip_method : "";
}

int CSipMessage::Status() const
{
    return m_message ? m_message->status_code : 0;
}

std::string CSipMessage::TopBranch() const
{
    if (!m_message)
        return std::string();
    osip_via_t* via = static_cast<osip_via_t*>(osip_list_get(&m_message->vias, 0));
    if (!via)
        return std::string();
    const char* branch = ParamValue(&via->via_params, "branch");
    return branch ? branch : "";
}

std::string CSipMessage::CallId() const
{
    if (!m_message || !m_message->call_id)
        return std::string();
    std::string id = m_message->call_id->number ? m_message->call_id->number : "";
    if (m_message->call_id->host)
        id += std::string("@") + m_message->call_id->host;
    return id;
}

std::string CSipMessage::CSeqMethod() const
{
    return m_message && m_message->cseq && m_message->cseq->method ? m_message->cseq->method : "";
}

uint32_t CSipMessage::CSeqNumber() const
{
    uint32_t number = 0;
    if (m_message && m_message->cseq)
        ParseNumber(m_message->cseq->number, number);
    return number;
}

bool ReadUri(const osip_uri* url, CSipUri& out)
{
    out = CSipUri();
    if (!url || !url->host || !*url->host)
        return false;
    out.user = url->username ? url->username : "";
    out.host = LowerCase(url->host);
    if (url->port && *url->port) {
        uint32_t port = 0;
        if (!ParseNumber(url->port, port) || port > 65535)
            return false;
        out.port = static_cast<USHORT>(port);
    }
    osip_list_t* params = const_cast<osip_list_t*>(&url->url_params);
    for (int i = 0; i < osip_list_size(params); ++i) {
        osip_uri_param_t* param = static_cast<osip_uri_param_t*>(osip_list_get(params, i));
        if (param && param->gname)
            out.params.emplace_back(LowerCase(param->gname), LowerCase(param->gvalue));
    }
    return true;
}

bool CSipMessage::RequestUri(CSipUri& uri) const
{
    return m_message && MSG_IS_REQUEST(m_message) && ReadUri(m_message->req_uri, uri);
}

InboundKind ClassifyInbound(const char* data, size_t size, size_t maxSize, CSipMessage& message)
{
    message.Clear();
    if (size > maxSize)
        return InboundKind::Oversized;
    if (size == 0)
        return InboundKind::Malformed;
    bool onlyLineEnds = true;
    for (size_t i = 0; i < size && onlyLineEnds; ++i)
        onlyLineEnds = data[i] == '\r' || data[i] == '\n';
    if (onlyLineEnds)
        return InboundKind::Keepalive;
    if (!message.Parse(data, size))
        return InboundKind::Malformed;
    return message.IsRequest() ? InboundKind::Request : InboundKind::Response;
}

std::string RandomHex(size_t length)
{
    thread_local std::mt19937_64 engine{std::random_device{}()};
    static const char kDigits[] = "0123456789abcdef";
    std::string out(length, '0');
    uint64_t bits = 0;
    for (size_t i = 0; i < length; ++i) {
        if (i % 16 == 0)
            bits = engine();
        out[i] = kDigits[bits & 15];
        bits >>= 4;
    }
    return out;
}

}  // namespace SoftAgent
