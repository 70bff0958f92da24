#include "agent/soft/RegisterRequest.h"

#include "agent/soft/SipSyntax.h"

#include <osipparser2/osip_message.h>
#include <osipparser2/osip_parser.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace SoftAgent {
namespace {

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
    if (colon != std::string::npos && hostPort.find(']', colon) == std::string::npos) {
        host = hostPort.substr(0, colon);
        port = hostPort.substr(colon + 1);
    } else {
        host = hostPort;
        port.clear();
    }
}

bool NameIs(const std::string& line, const char* longName, const char* shortName)
{
    return HeaderNameIs(line.data(), line.size(), longName) ||
           (shortName && HeaderNameIs(line.data(), line.size(), shortName));
}

// Where a name-addr's header parameters start: past the closing '>' when the address is bracketed, else past the
// header name, so that a ";tag=" inside a display name or URI is never taken for the parameter.
size_t ParametersStart(const std::string& line)
{
    size_t colon = line.find(':');
    size_t close = line.find('>', colon);
    return close != std::string::npos ? close + 1 : colon + 1;
}

// Sets a header parameter (";name=value") of a From or Contact line, adding it when absent.
void SetParameter(std::string& line, const char* name, const std::string& value, bool add)
{
    std::string key = std::string(";") + name + "=";
    size_t at = FindNoCase(line, key.c_str(), ParametersStart(line));
    if (at == std::string::npos) {
        if (add)
            line += key + value;
        return;
    }
    size_t start = at + key.size();
    size_t end = line.find_first_of(";, \t", start);
    line.replace(start, (end == std::string::npos ? line.size() : end) - start, value);
}

}  // namespace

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
        } else if (m_nContentLengthLine == SIZE_MAX &&
                   (EqualNoCase(name, "content-length") || EqualNoCase(name, "l"))) {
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
        size_t start = i == 0 ? 0 : m_lineEnds[i - 1] + 2;
        size_t length = m_lineEnds[i] - start;
        if (i == m_nContentLengthLine)
            out += authorizationLine;
        if (i == m_nViaLine) {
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
    if (osip_via_param_get_byname(top, OsipName("received"), &param) == 0 && param) {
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
    if (osip_via_param_get_byname(top, OsipName("rport"), &param) == 0 && param && param->gvalue && *param->gvalue) {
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
        if (request.ContactHost() != contact->url->host || request.ContactPort() != port)
            continue;
        const char* expires = ParamValue(&contact->gen_params, "expires");
        if (ParseNumber(expires, seconds))
            return seconds;
    }
    osip_header_t* expires = nullptr;
    if (osip_message_get_expires(m, 0, &expires) >= 0 && expires && ParseNumber(expires->hvalue, seconds))
        return seconds;
    return request.Expires();
}

std::string RewriteRegister(const std::string& rendered, const std::string& callId, const std::string& fromTag,
                            ULONG expires, const std::string& removeContact)
{
    size_t headEnd = rendered.find("\r\n\r\n");
    if (headEnd == std::string::npos)
        return std::string();
    std::vector<std::string> lines;
    for (size_t pos = 0; pos < headEnd + 2;) {
        size_t eol = rendered.find("\r\n", pos);
        lines.push_back(rendered.substr(pos, eol - pos));
        pos = eol + 2;
    }
    std::string expiresText = std::to_string(expires);
    bool haveExpires = false;
    size_t contentLength = lines.size();
    size_t contact = lines.size();
    for (size_t i = 1; i < lines.size(); ++i) {
        std::string& line = lines[i];
        if (NameIs(line, "call-id", "i")) {
            line = "Call-ID: " + callId;
        } else if (NameIs(line, "from", "f")) {
            SetParameter(line, "tag", fromTag, true);
        } else if (NameIs(line, "expires", nullptr)) {
            line = "Expires: " + expiresText;
            haveExpires = true;
        } else if (NameIs(line, "contact", "m")) {
            // A registrar takes the contact's own expiry before the header's.
            SetParameter(line, "expires", expiresText, false);
            if (contact == lines.size())
                contact = i;
        } else if (NameIs(line, "content-length", "l") && contentLength == lines.size()) {
            contentLength = i;
        }
    }
    if (!haveExpires)
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(contentLength), "Expires: " + expiresText);
    if (!removeContact.empty() && contact != lines.size()) {
        if (contentLength <= contact && !haveExpires)
            ++contact;
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(contact) + 1,
                     "Contact: " + removeContact + ";expires=0");
    }
    std::string out;
    for (const std::string& line : lines)
        out += line + "\r\n";
    out += "\r\n";
    out.append(rendered, headEnd + 4, std::string::npos);
    return out;
}

}  // namespace SoftAgent
