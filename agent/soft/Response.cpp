#include "agent/soft/Response.h"

#include "agent/soft/SipSyntax.h"

#include <osipparser2/osip_message.h>
#include <osipparser2/osip_parser.h>
#include <osipparser2/osip_port.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace SoftAgent {
namespace {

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
    return c > 0x20 && c < 0x7f && c != ';' && c != ',';
}

// A Via is copied into the response and steers it: every part must be one a parser reads back the same.
bool SaneVia(osip_via_t* via)
{
    if (!via || !via->version || std::strcmp(via->version, "2.0") != 0 || !AllOf(via->protocol, IsTokenByte) ||
        !AllOf(via->host, IsHostByte))
        return false;
    if (via->port && (!*via->port || std::strlen(via->port) > 5 || !AllOf(via->port, [](unsigned char c) {
                          return c >= '0' && c <= '9';
                      })))
        return false;
    if (via->comment)
        return false;
    for (int i = 0; i < osip_list_size(&via->via_params); ++i) {
        osip_generic_param_t* param = static_cast<osip_generic_param_t*>(osip_list_get(&via->via_params, i));
        if (!param || !AllOf(param->gname, IsTokenByte) ||
            (param->gvalue && *param->gvalue && !AllOf(param->gvalue, IsParamValueByte)))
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

// Header names that a response takes from its request or computes itself, long and compact forms.
bool IsEchoedHeader(const std::string& name)
{
    static const char* const kNames[] = {"via", "v", "from", "f", "to", "t", "call-id", "i", "cseq",
                                         "content-length", "l"};
    for (const char* n : kNames) {
        if (EqualNoCase(name, n))
            return true;
    }
    return false;
}

}  // namespace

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
    hash = HashText(hash, m->from ? ParamValue(&m->from->gen_params, "tag") : nullptr);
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
    osip_via_param_get_byname(top, OsipName("rport"), &rport);
    if (rport || source.address != top->host) {
        osip_generic_param_t* received = nullptr;
        osip_via_param_get_byname(top, OsipName("received"), &received);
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
    osip_generic_param_get_byname(&m->to->gen_params, OsipName("tag"), &toTag);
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

}  // namespace SoftAgent
