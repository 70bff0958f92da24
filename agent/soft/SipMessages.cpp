#include "agent/soft/SipMessages.h"

#include "agent/soft/SipSyntax.h"

#include <osipparser2/osip_message.h>
#include <osipparser2/osip_parser.h>
#include <osipparser2/osip_port.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>

namespace SoftAgent {
namespace {

char* Name(const char* name)
{
    // libosip2 takes parameter names as char* although it never writes through them.
    return const_cast<char*>(name);
}

std::string Trim(const std::string& text)
{
    size_t begin = text.find_first_not_of(" \t");
    // Text of nothing but blanks has no first character to keep; without this return, substr would
    // be given npos as its start and throw.
    if (begin == std::string::npos)
        return std::string();
    size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

bool IsControl(unsigned char c)
{
    return c == 0x7f || (c < 0x20 && c != '\t');
}

// A value copied into a message we send must not be able to start a line of its own. With quotedPairs, a control
// byte is taken as the second byte of a quoted-pair inside a quoted string (a display name), where RFC 3261 allows
// every byte but CR and LF; line ends stay refused everywhere.
bool SafeValue(const char* text, bool quotedPairs = false)
{
    if (!text)
        return false;
    bool quoted = false;
    for (const char* p = text; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '\r' || c == '\n')
            return false;
        if (quotedPairs && c == '"') {
            quoted = !quoted;
        } else if (quotedPairs && quoted && c == '\\' && p[1]) {
            ++p;
            if (*p == '\r' || *p == '\n')
                return false;
        } else if (IsControl(c)) {
            return false;
        }
    }
    return true;
}

// Null and empty text fail here, so a caller that allows a missing part has to test for that
// before calling, as SaneVia does for the port and for parameter values.
bool AllOf(const char* text, bool (*allowed)(unsigned char))
{
    if (!text || !*text)
        return false;
    for (const char* p = text; *p; ++p) {
        if (!allowed(static_cast<unsigned char>(*p)))
            return false;
    }
    return true;
}

bool IsParamValueByte(unsigned char c)
{
    // Takes printable ASCII without the space. A semicolon would start another parameter and a
    // comma another Via, so neither may appear within a value.
    return c > 0x20 && c < 0x7f && c != ';' && c != ',';
}

// A Via is copied into the response and steers it: every part must be one a parser reads back the same.
bool SaneVia(osip_via_t* via)
{
    if (!via || !via->version || std::strcmp(via->version, "2.0") != 0 || !AllOf(via->protocol, IsTokenByte) ||
        !AllOf(via->host, IsHostByte))
        return false;
    // The port is optional, but when present it must be one to five digits. The test is on the
    // form only: 99999 passes here.
    if (via->port && (!*via->port || std::strlen(via->port) > 5 || !AllOf(via->port, [](unsigned char c) {
                          return c >= '0' && c <= '9';
                      })))
        return false;
    if (via->comment)
        return false;
    for (int i = 0; i < osip_list_size(&via->via_params); ++i) {
        osip_generic_param_t* param = static_cast<osip_generic_param_t*>(osip_list_get(&via->via_params, i));
        // A parameter without a value, such as a bare rport, is accepted; only a value with text
        // in it is checked byte by byte.
        if (!param || !AllOf(param->gname, IsTokenByte) || (param->gvalue && *param->gvalue && !AllOf(param->gvalue, IsParamValueByte)))
            return false;
    }
    return true;
}

// Takes a string libosip2 allocated, appending it to out; false (and nothing appended) for unsafe text. For a From
// or To (quotedPairs), the request's stand-in for a quoted NUL (see CSipMessage::NulStandIn) becomes a NUL again,
// so that the display name goes back byte for byte.
bool TakeOsipText(int rc, char** slot, std::string& out, bool quotedPairs = false, char nulStandIn = 0)
{
    char* text = *slot;
    *slot = nullptr;
    bool ok = rc == 0 && text && SafeValue(text, quotedPairs);
    if (ok) {
        size_t start = out.size();
        out += text;
        if (quotedPairs && nulStandIn)
            std::replace(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(), nulStandIn, '\0');
    }
    if (text)
        osip_free(text);
    return ok;
}

uint64_t HashText(uint64_t hash, const char* text)
{
    return text ? HashField(hash, text, std::strlen(text)) : HashField(hash, "", 0);
}

// Tells three cases apart: null when the parameter is absent, an empty string when it stands
// without a value, else its value. The text belongs to the list and lives only as long as the
// message does.
const char* Param(osip_list_t* list, const char* name)
{
    osip_generic_param_t* param = nullptr;
    if (osip_generic_param_get_byname(list, Name(name), &param) != 0 || !param)
        return nullptr;
    return param->gvalue ? param->gvalue : "";
}

std::string HeaderName(const std::string& line)
{
    size_t colon = line.find(':');
    // A line without a colon gives an empty name. ParseDocument refuses such a line, while Prepare
    // simply finds no header that matches it.
    if (colon == std::string::npos)
        return std::string();
    return Trim(line.substr(0, colon));
}

// Header names that a response takes from its request or computes itself, long and compact forms.
bool IsEchoedHeader(const std::string& name)
{
    // BuildResponse writes these headers itself, so a copy kept from the document would appear
    // twice. The compact forms have to be listed because "v: ..." and "Via: ..." are the same
    // header.
    static const char* const kNames[] = {"via", "v", "from", "f", "to", "t", "call-id", "i", "cseq",
                                         "content-length", "l"};
    for (const char* n : kNames) {
        if (EqualNoCase(name, n))
            return true;
    }
    return false;
}

// Completes a host[:port] that runs from start to end of line: the own address for an empty host, the own port
// for a port of 0; with replace, both whatever the text holds. Returns the new end.
size_t CompleteHostPort(std::string& line, size_t start, size_t end, const std::string& ownAddress,
                        const std::string& ownPort, bool replace)
{
    if (replace) {
        std::string hostPort = ownAddress + ":" + ownPort;
        line.replace(start, end - start, hostPort);
        return start + hostPort.size();
    }
    size_t colon = std::string::npos;
    if (start < end && line[start] == '[') {
        size_t close = line.find(']', start);
        if (close != std::string::npos && close < end && close + 1 < end && line[close + 1] == ':')
            colon = close + 1;
    } else {
        size_t found = line.find(':', start);
        if (found != std::string::npos && found < end)
            colon = found;
    }
    size_t hostEnd = colon == std::string::npos ? end : colon;
    if (hostEnd == start) {
        line.insert(start, ownAddress);
        hostEnd += ownAddress.size();
        end += ownAddress.size();
        if (colon != std::string::npos)
            colon += ownAddress.size();
    }
    if (colon != std::string::npos && line.compare(colon + 1, end - colon - 1, "0") == 0) {
        line.replace(colon + 1, 1, ownPort);
        end += ownPort.size() - 1;
    }
    return end;
}

void SplitHostPort(const std::string& line, size_t start, size_t end, std::string& host, std::string& port)
{
    std::string hostPort = line.substr(start, end - start);
    size_t colon = hostPort.rfind(':');
    // A closing bracket after the last colon means that the colon is part of an IPv6 host: "[::1]"
    // is all host with an empty port, while "[::1]:5060" is split before 5060. The brackets stay
    // in the host.
    if (colon != std::string::npos && hostPort.find(']', colon) == std::string::npos) {
        host = hostPort.substr(0, colon);
        port = hostPort.substr(colon + 1);
    } else {
        host = hostPort;
        port.clear();
    }
}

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

void InitSipParser()
{
    // call_once makes threads that arrive together wait until the first has finished, so none of
    // them parses with half-built tables.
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
    // A Via without a branch and one with an empty branch both give an empty string, so callers
    // cannot tell the two apart.
    const char* branch = Param(&via->via_params, "branch");
    return branch ? branch : "";
}

std::string CSipMessage::CallId() const
{
    if (!m_message || !m_message->call_id)
        return std::string();
    std::string id = m_message->call_id->number ? m_message->call_id->number : "";
    // libosip2 splits a Call-ID at the at sign; joining the parts again gives the identifier as it
    // stood in the message.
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
    // The number stays 0 when no message is held. After a successful Parse the conversion cannot
    // fail, since Parse made the same one.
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
    // A response has no Request-URI; uri is left as it was in that case.
    return m_message && MSG_IS_REQUEST(m_message) && ReadUri(m_message->req_uri, uri);
}

InboundKind ClassifyInbound(const char* data, size_t size, size_t maxSize, CSipMessage& message)
{
    message.Clear();
    // Size is judged before any byte is looked at, so an oversized input costs no scan and no
    // parse. A size equal to maxSize is still accepted.
    if (size > maxSize)
        return InboundKind::Oversized;
    if (size == 0)
        return InboundKind::Malformed;
    bool onlyLineEnds = true;
    // The scan stops at the first byte that is neither CR nor LF, which for an ordinary message is
    // the first one.
    for (size_t i = 0; i < size && onlyLineEnds; ++i)
        onlyLineEnds = data[i] == '\r' || data[i] == '\n';
    if (onlyLineEnds)
        return InboundKind::Keepalive;
    if (!message.Parse(data, size))
        return InboundKind::Malformed;
    return message.IsRequest() ? InboundKind::Request : InboundKind::Response;
}

bool ParseDocument(const char* text, ULONG startLength, ULONG headerLength, ULONG bodyLength,
                   CResponseDocument& document)
{
    constexpr ULONG kMaxPart = 16384;
    if (!text || startLength < 2 || startLength > kMaxPart || headerLength > kMaxPart || bodyLength > kMaxPart)
        return false;
    size_t total = static_cast<size_t>(startLength) + headerLength + bodyLength;
    if (::strnlen(text, total) != total)
        return false;
    std::string start(text, startLength);
    if (start.compare(start.size() - 2, 2, "\r\n") != 0)
        return false;
    start.resize(start.size() - 2);
    // "SIP/2.0 DDD Reason"
    if (start.size() < 12 || start.compare(0, 8, "SIP/2.0 ") != 0 || !IsDigit(static_cast<unsigned char>(start[8])) ||
        !IsDigit(static_cast<unsigned char>(start[9])) || !IsDigit(static_cast<unsigned char>(start[10])) ||
        start[11] != ' ' || !SafeValue(start.c_str()))
        return false;
    int code = (start[8] - '0') * 100 + (start[9] - '0') * 10 + (start[10] - '0');
    // Only a final answer that opens no dialog can be sent without keeping any state.
    if (code < 300 || code > 699)
        return false;

    std::string headers(text + startLength, headerLength);
    std::string kept;
    size_t pos = 0;
    while (pos < headers.size()) {
        size_t eol = headers.find("\r\n", pos);
        std::string line = headers.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
        pos = eol == std::string::npos ? headers.size() : eol + 2;
        if (line.empty())
            return false;  // the document's headers may not end the header section early
        std::string name = HeaderName(line);
        if (!IsToken(name) || !SafeValue(line.c_str()))
            return false;
        if (!IsEchoedHeader(name))
            kept += line + "\r\n";
    }
    document.statusLine = start;
    document.statusCode = code;
    document.headerLines = kept;
    document.body.assign(text + startLength + headerLength, bodyLength);
    return true;
}

uint64_t TransactionKey(const CSipMessage& request)
{
    osip_message_t* m = request.Raw();
    uint64_t hash = kFieldHashSeed;
    if (!m)
        return hash;
    hash = HashText(hash, request.TopBranch().c_str());
    hash = HashText(hash, m->call_id ? m->call_id->number : nullptr);
    hash = HashText(hash, m->call_id ? m->call_id->host : nullptr);
    hash = HashText(hash, m->cseq ? m->cseq->number : nullptr);
    hash = HashText(hash, m->cseq ? m->cseq->method : nullptr);
    hash = HashText(hash, m->from ? Param(&m->from->gen_params, "tag") : nullptr);
    return hash;
}

bool BuildResponse(CSipMessage& request, const CResponseDocument& document, const CPeer& source, uint64_t tagSalt,
                   std::string& response)
{
    response.clear();
    osip_message_t* m = request.Raw();
    if (!m || !request.IsRequest())
        return false;
    osip_via_t* top = static_cast<osip_via_t*>(osip_list_get(&m->vias, 0));
    if (!top || !top->host)
        return false;

    char tagText[kResponseTagLength];
    WriteResponseTag(ResponseTag(TransactionKey(request), tagSalt), tagText);
    std::string tag(tagText, kResponseTagLength);

    char port[8];
    std::snprintf(port, sizeof(port), "%u", static_cast<unsigned>(source.port));
    osip_generic_param_t* rport = nullptr;
    osip_via_param_get_byname(top, Name("rport"), &rport);
    if (rport || source.address != top->host) {
        osip_generic_param_t* received = nullptr;
        osip_via_param_get_byname(top, Name("received"), &received);
        if (received) {
            osip_free(received->gvalue);
            received->gvalue = osip_strdup(source.address.c_str());
        } else {
            osip_via_set_received(top, osip_strdup(source.address.c_str()));
        }
    }
    if (rport) {
        osip_free(rport->gvalue);
        rport->gvalue = osip_strdup(port);
    }

    std::string out;
    out.reserve(512 + document.headerLines.size() + document.body.size());
    out += document.statusLine;
    out += "\r\n";
    for (int i = 0; i < osip_list_size(&m->vias); ++i) {
        osip_via_t* via = static_cast<osip_via_t*>(osip_list_get(&m->vias, i));
        if (!SaneVia(via))
            return false;
        char* text = nullptr;
        out += "Via: ";
        if (!TakeOsipText(osip_via_to_str(via, &text), &text, out))
            return false;
        out += "\r\n";
    }
    char* text = nullptr;
    out += "From: ";
    if (!TakeOsipText(osip_from_to_str(m->from, &text), &text, out, true, request.NulStandIn()))
        return false;
    osip_generic_param_t* toTag = nullptr;
    osip_generic_param_get_byname(&m->to->gen_params, Name("tag"), &toTag);
    if (!toTag)
        osip_to_set_tag(m->to, osip_strdup(tag.c_str()));
    text = nullptr;
    out += "\r\nTo: ";
    if (!TakeOsipText(osip_to_to_str(m->to, &text), &text, out, true, request.NulStandIn()))
        return false;
    text = nullptr;
    out += "\r\nCall-ID: ";
    if (!TakeOsipText(osip_call_id_to_str(m->call_id, &text), &text, out))
        return false;
    text = nullptr;
    out += "\r\nCSeq: ";
    if (!TakeOsipText(osip_cseq_to_str(m->cseq, &text), &text, out))
        return false;
    out += "\r\n";
    out += document.headerLines;
    out += "Content-Length: ";
    out += std::to_string(document.body.size());
    out += "\r\n\r\n";
    out += document.body;
    // The parser accepts oddities that it then writes back as text no parser reads; a response must be a
    // message, so only one that reads back as one goes out.
    CSipMessage check;
    if (!check.Parse(out.data(), out.size()) || check.IsRequest())
        return false;
    response.swap(out);
    return true;
}

bool CRegisterRequest::Prepare(const std::string& text, const std::string& ownAddress, USHORT ownPort,
                               bool replaceAddresses)
{
    *this = CRegisterRequest();
    std::vector<std::string> lines;
    std::string port = std::to_string(ownPort);
    size_t pos = 0;
    bool ended = false;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        size_t lineEnd = eol == std::string::npos ? text.size() : eol;
        size_t contentEnd = lineEnd > pos && text[lineEnd - 1] == '\r' ? lineEnd - 1 : lineEnd;
        std::string line = text.substr(pos, contentEnd - pos);
        pos = eol == std::string::npos ? text.size() : eol + 1;
        if (line.empty()) {
            ended = true;
            break;
        }
        lines.push_back(line);
    }
    if (ended)
        m_body = text.substr(pos);
    if (lines.empty() || lines[0].compare(0, 9, "REGISTER ") != 0)
        return false;
    size_t uriEnd = lines[0].find(' ', 9);
    if (uriEnd == std::string::npos)
        return false;
    m_requestUri = lines[0].substr(9, uriEnd - 9);

    bool haveVia = false, haveContact = false, haveCSeq = false;
    for (size_t i = 1; i < lines.size(); ++i) {
        std::string& line = lines[i];
        std::string name = HeaderName(line);
        size_t value = line.find(':') + 1;
        if (!haveVia && (EqualNoCase(name, "via") || EqualNoCase(name, "v"))) {
            haveVia = true;
            size_t p = line.find_first_not_of(" \t", value);
            if (p == std::string::npos)
                return false;
            p = line.find_first_of(" \t", p);  // past SIP/2.0/UDP
            if (p == std::string::npos)
                return false;
            size_t sentBy = line.find_first_not_of(" \t", p);
            if (sentBy == std::string::npos)
                sentBy = line.size();
            size_t sentByEnd = line.find_first_of(";, \t", sentBy);
            if (sentByEnd == std::string::npos)
                sentByEnd = line.size();
            sentByEnd = CompleteHostPort(line, sentBy, sentByEnd, ownAddress, port, replaceAddresses);
            SplitHostPort(line, sentBy, sentByEnd, m_sentByHost, m_sentByPort);
            size_t branch = FindNoCase(line, ";branch=", sentByEnd);
            if (branch == std::string::npos) {
                line.insert(sentByEnd, ";branch=");
                branch = sentByEnd;
            }
            m_nViaLine = i;
            m_nBranchStart = branch + 8;
            size_t branchEnd = line.find_first_of(";, \t", m_nBranchStart);
            m_nBranchLength = (branchEnd == std::string::npos ? line.size() : branchEnd) - m_nBranchStart;
        } else if (!haveContact && (EqualNoCase(name, "contact") || EqualNoCase(name, "m"))) {
            haveContact = true;
            size_t uriStart = line.find('<', value);
            size_t uriStop;
            if (uriStart != std::string::npos) {
                ++uriStart;
                uriStop = line.find('>', uriStart);
                if (uriStop == std::string::npos)
                    return false;
            } else {
                uriStart = line.find_first_not_of(" \t", value);
                if (uriStart == std::string::npos)
                    return false;
                uriStop = line.find_first_of(";, \t", line.find(':', uriStart) + 1);
                if (uriStop == std::string::npos)
                    uriStop = line.size();
            }
            size_t scheme = line.find(':', uriStart);
            if (scheme == std::string::npos || scheme >= uriStop)
                return false;
            size_t hostStart = scheme + 1;
            size_t at = line.find('@', hostStart);
            if (at != std::string::npos && at < uriStop)
                hostStart = at + 1;
            size_t hostEnd = line.find_first_of(";?>", hostStart);
            if (hostEnd == std::string::npos || hostEnd > uriStop)
                hostEnd = uriStop;
            size_t completed = CompleteHostPort(line, hostStart, hostEnd, ownAddress, port, replaceAddresses);
            uriStop += completed - hostEnd;
            hostEnd = completed;
            SplitHostPort(line, hostStart, hostEnd, m_contactHost, m_contactPort);
            m_nContactLine = static_cast<uint32_t>(i);
            m_nContactUriStart = static_cast<uint32_t>(uriStart);
            m_nContactUriEnd = static_cast<uint32_t>(uriStop);
            m_nContactHostStart = static_cast<uint32_t>(hostStart);
            m_nContactHostEnd = static_cast<uint32_t>(hostEnd);
        } else if (!haveCSeq && EqualNoCase(name, "cseq")) {
            haveCSeq = true;
            size_t digits = line.find_first_not_of(" \t", value);
            if (digits == std::string::npos)
                return false;
            size_t digitsEnd = line.find_first_not_of("0123456789", digits);
            if (digitsEnd == std::string::npos || digitsEnd == digits)
                return false;
            if (!ParseNumber(line.substr(digits, digitsEnd - digits).c_str(), m_nFirstCSeq))
                return false;
            m_cseqRest = line.substr(digitsEnd);
            line.resize(digits);
            m_nCSeqLine = i;
        } else if (m_nContentLengthLine == SIZE_MAX && (EqualNoCase(name, "content-length") || EqualNoCase(name, "l"))) {
            m_nContentLengthLine = i;
        }
    }
    if (!haveVia || !haveCSeq)
        return false;
    // One block of text for all the lines: an engine keeps two of these for each of thousands of agents.
    size_t total = 0;
    for (const std::string& line : lines)
        total += line.size() + 2;
    m_text.reserve(total);
    for (const std::string& line : lines) {
        m_text += line;
        m_lineEnds.push_back(static_cast<uint32_t>(m_text.size()));
        m_text += "\r\n";
    }
    m_body.shrink_to_fit();

    CSipMessage check;
    std::string rendered = Render("z9hG4bK" + std::string(16, '0'), m_nFirstCSeq, std::string());
    if (!check.Parse(rendered.data(), rendered.size()) || check.Method() != "REGISTER")
        return false;
    m_callId = check.CallId();
    osip_contact_t* contact = static_cast<osip_contact_t*>(osip_list_get(&check.Raw()->contacts, 0));
    m_bHasContact = contact && ReadUri(contact->url, m_contact);
    osip_header_t* expires = nullptr;
    uint32_t seconds = 0;
    if (osip_message_get_expires(check.Raw(), 0, &expires) >= 0 && expires && ParseNumber(expires->hvalue, seconds))
        m_nExpires = seconds;
    return true;
}

std::string CRegisterRequest::Render(const std::string& branch, uint32_t cseq,
                                     const std::string& authorizationLine) const
{
    std::string out;
    out.reserve(m_text.size() + branch.size() + authorizationLine.size() + m_body.size() + 16);
    for (size_t i = 0; i < m_lineEnds.size(); ++i) {
        // A line starts 2 characters behind the end of the previous one, past its CR LF; the first
        // starts at 0.
        size_t start = i == 0 ? 0 : m_lineEnds[i - 1] + 2;
        size_t length = m_lineEnds[i] - start;
        // An authorization line adds its own CR LF and an empty one adds nothing. The copied
        // Content-Length stays right, since only headers change and the body does not.
        if (i == m_nContentLengthLine)
            out += authorizationLine;
        if (i == m_nViaLine) {
            // The line is written in three pieces: up to the branch value, the new branch, and the
            // rest. The branch offset serves as the length of the first piece because it counts
            // from the line's start.
            out.append(m_text, start, m_nBranchStart);
            out += branch;
            out.append(m_text, start + m_nBranchStart + m_nBranchLength, length - m_nBranchStart - m_nBranchLength);
        } else if (i == m_nCSeqLine) {
            out.append(m_text, start, length);
            out += std::to_string(cseq);
            out += m_cseqRest;
        } else {
            out.append(m_text, start, length);
        }
        out += "\r\n";
    }
    // With no Content-Length line to precede, the authorization line goes behind the last header
    // and before the empty line.
    if (m_nContentLengthLine == SIZE_MAX)
        out += authorizationLine;
    out += "\r\n";
    out += m_body;
    return out;
}

std::string CRegisterRequest::ContactUriText() const
{
    if (m_nContactLine == 0)
        return std::string();
    size_t start = m_lineEnds[m_nContactLine - 1] + 2;
    return m_text.substr(start + m_nContactUriStart, m_nContactUriEnd - m_nContactUriStart);
}

bool CRegisterRequest::Readdressed(const std::string& host, USHORT port, CRegisterRequest& out) const
{
    if (m_nContactLine == 0 || host.empty() || port == 0)
        return false;
    // Rendered without an authorization line, each line of the text is one line of the rendering.
    std::string text = Render("z9hG4bK" + std::string(16, '0'), m_nFirstCSeq, std::string());
    size_t start = 0;
    for (size_t i = 0; i < m_nContactLine; ++i)
        start = text.find("\r\n", start) + 2;
    text.replace(start + m_nContactHostStart, m_nContactHostEnd - m_nContactHostStart,
                 host + ":" + std::to_string(port));
    unsigned long sentByPort = std::strtoul(m_sentByPort.c_str(), nullptr, 10);
    return out.Prepare(text, m_sentByHost, static_cast<USHORT>(sentByPort));
}

bool ReadViaSource(const CSipMessage& response, std::string& received, USHORT& rport)
{
    received.clear();
    rport = 0;
    osip_message_t* m = response.Raw();
    osip_via_t* top = m ? static_cast<osip_via_t*>(osip_list_get(&m->vias, 0)) : nullptr;
    if (!top)
        return false;
    osip_generic_param_t* param = nullptr;
    if (osip_via_param_get_byname(top, Name("received"), &param) == 0 && param) {
        in_addr address{};
        char canonical[INET_ADDRSTRLEN] = {};
        if (!param->gvalue || ::inet_pton(AF_INET, param->gvalue, &address) != 1 ||
            !::inet_ntop(AF_INET, &address, canonical, sizeof(canonical)) || std::strcmp(canonical, param->gvalue) != 0)
            return false;
        // No one can be reached at "this host", a multicast group or the reserved and broadcast block.
        uint32_t first = ntohl(address.s_addr) >> 24;
        if (first == 0 || first >= 224)
            return false;
        received = canonical;
    }
    param = nullptr;
    if (osip_via_param_get_byname(top, Name("rport"), &param) == 0 && param && param->gvalue && *param->gvalue) {
        uint32_t value = 0;
        if (std::strlen(param->gvalue) > 5 || !ParseNumber(param->gvalue, value) || value == 0 || value > 65535)
            return false;
        rport = static_cast<USHORT>(value);
    }
    return true;
}

ULONG GrantedExpires(const CSipMessage& response, const CRegisterRequest& request)
{
    osip_message_t* m = response.Raw();
    if (!m)
        return request.Expires();
    uint32_t seconds = 0;
    for (int i = 0; i < osip_list_size(&m->contacts); ++i) {
        osip_contact_t* contact = static_cast<osip_contact_t*>(osip_list_get(&m->contacts, i));
        if (!contact || !contact->url || !contact->url->host)
            continue;
        std::string port = contact->url->port ? contact->url->port : "";
        // A registrar may list other bindings of the same user in its answer, so a Contact counts
        // only if its host and port match those Prepare stored.
        if (request.ContactHost() != contact->url->host || request.ContactPort() != port)
            continue;
        const char* expires = Param(&contact->gen_params, "expires");
        // An expires of 0 is a valid answer and is returned as such. If the parameter is absent or
        // not a number, the search goes on and can fall back to the Expires header.
        if (ParseNumber(expires, seconds))
            return seconds;
    }
    osip_header_t* expires = nullptr;
    if (osip_message_get_expires(m, 0, &expires) >= 0 && expires && ParseNumber(expires->hvalue, seconds))
        return seconds;
    return request.Expires();
}

std::string RandomHex(size_t length)
{
    // Each thread seeds and keeps its own engine, so calls need no lock and do not disturb one
    // another's sequence.
    thread_local std::mt19937_64 engine{std::random_device{}()};
    static const char kDigits[] = "0123456789abcdef";
    std::string out(length, '0');
    uint64_t bits = 0;
    for (size_t i = 0; i < length; ++i) {
        // One 64-bit draw yields 16 digits, taken 4 bits at a time from the low end. A length of
        // 40 therefore draws three times, at positions 0, 16 and 32.
        if (i % 16 == 0)
            bits = engine();
        out[i] = kDigits[bits & 15];
        bits >>= 4;
    }
    return out;
}

}  // namespace SoftAgent
