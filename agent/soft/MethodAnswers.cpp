#include "agent/soft/MethodAnswers.h"

#include "agent/soft/Response.h"
#include "agent/soft/SipSyntax.h"

#include <osipparser2/osip_message.h>
#include <osipparser2/osip_parser.h>
#include <osipparser2/osip_port.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace SoftAgent {

const char kAllowedMethods[] = "INVITE, ACK, CANCEL, BYE, OPTIONS, NOTIFY, MESSAGE, SUBSCRIBE, REFER, INFO";

namespace {

// RFC 3261 19.1.4: the user part compares byte for byte once its escapes are resolved.
std::string Unescaped(const char* text)
{
    std::string out = text ? text : "";
    if (out.empty())
        return out;
    __osip_uri_unescape(&out[0]);
    out.resize(std::strlen(out.c_str()));
    return out;
}

bool HasToTag(const osip_message_t* m)
{
    osip_generic_param_t* tag = nullptr;
    return m->to && osip_generic_param_get_byname(&m->to->gen_params, OsipName("tag"), &tag) == 0 && tag;
}

// The answers of a user agent that is away, for requests outside any dialog. Requests inside one (a To tag) get
// 481 before this table is read: the host's dialogs ended when it went to sleep.
struct CMethodAnswer {
    const char* method;
    int status;
};
const CMethodAnswer kMethodAnswers[] = {
    // Registrars and proxies ping their contacts with OPTIONS and drop those that stay silent.
    {"OPTIONS", 200},
    // Outside a dialog only an unsolicited notification (message waiting, say) comes: taking it stops the
    // notifier's retransmissions, and the host learns the state again when it is awake and subscribes.
    {"NOTIFY", 200},
    // Away: the sender, or its store-and-forward server, learns the message was not delivered and may keep it.
    {"MESSAGE", 480},
    // Away, not unable: 489 would tell the watcher the package is never supported, while the host awake may
    // accept the subscription; 480 makes it try again later.
    {"SUBSCRIBE", 480},
    // No one is there to place the call a REFER asks for.
    {"REFER", 480},
    // These only ever belong to a dialog, and we hold none (RFC 6086, RFC 3311, RFC 3262).
    {"INFO", 481},
    {"UPDATE", 481},
    {"PRACK", 481},
    {"BYE", 481},
    // Methods a user agent understands but does not serve: it is no registrar and no presence server.
    {"REGISTER", 405},
    {"PUBLISH", 405},
};

const char* Phrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 416: return "Unsupported URI Scheme";
    case 420: return "Bad Extension";
    case 480: return "Temporarily Unavailable";
    case 481: return "Call/Transaction Does Not Exist";
    case 501: return "Not Implemented";
    }
    return nullptr;
}

CAnswer Status(int status, AnswerWhy why)
{
    CAnswer answer;
    answer.kind = AnswerKind::Status;
    answer.status = status;
    answer.why = why;
    return answer;
}

CAnswer Document(AnswerWhy why, bool wake)
{
    CAnswer answer;
    answer.kind = AnswerKind::Document;
    answer.wake = wake;
    answer.why = why;
    return answer;
}

}  // namespace

bool ReadContactIdentity(const CRegisterRequest& request, CContactIdentity& identity)
{
    identity = CContactIdentity();
    std::string text = request.Render("z9hG4bK" + std::string(16, '0'), request.FirstCSeq(), std::string());
    CSipMessage message;
    if (!message.Parse(text.data(), text.size()))
        return false;
    osip_contact_t* contact = nullptr;
    if (osip_message_get_contact(message.Raw(), 0, &contact) < 0 || !contact || !contact->url ||
        !contact->url->username || !*contact->url->username)
        return false;
    identity.user = Unescaped(contact->url->username);
    for (int i = 0; i < osip_list_size(&contact->url->url_params); ++i) {
        auto* param = static_cast<osip_uri_param_t*>(osip_list_get(&contact->url->url_params, i));
        if (!param || !param->gname || !*param->gname || EqualNoCase(param->gname, "transport"))
            continue;
        identity.params.emplace_back(LowerCase(param->gname), param->gvalue ? param->gvalue : "");
    }
    identity.known = true;
    return true;
}

bool WakeSourceAllowed(WakeSourceRule rule, const CRegistrarView& registrar, const CArrival& arrival)
{
    if (rule == WakeSourceRule::Anyone || !registrar.known)
        return true;
    switch (arrival.path) {
    case CArrival::kDatagram:
        return arrival.source.address == registrar.address;
    case CArrival::kOurConnection:
        return true;
    case CArrival::kAcceptedStream:
        // A connection from before our binding cannot be the registrar calling us back through it.
        return arrival.source.address == registrar.address &&
               registrar.registeredAt != std::chrono::steady_clock::time_point::max() &&
               arrival.acceptedAt >= registrar.registeredAt;
    }
    return false;
}

CAnswer DecideAnswer(const CSipMessage& request, const CAnswerInput& input)
{
    osip_message_t* m = request.Raw();
    if (!m || !request.IsRequest())
        return CAnswer();
    const std::string method = request.Method();
    if (method == "ACK")
        return CAnswer();
    if (method == "CANCEL") {
        // The INVITE has had its final answer already, so there is nothing left to end with 487.
        return input.cancelMatchesInvite ? Status(200, AnswerWhy::Cancelled) : Status(481, AnswerWhy::NoTransaction);
    }
    // RFC 3261 12.2.2: a request inside a dialog the UA does not have; this covers a re-INVITE.
    if (HasToTag(m))
        return Status(481, AnswerWhy::NoDialog);

    osip_uri_t* uri = m->req_uri;
    if (!uri || !uri->scheme || (!EqualNoCase(uri->scheme, "sip") && !EqualNoCase(uri->scheme, "sips")))
        return Status(416, AnswerWhy::UnsupportedUri);
    const CContactIdentity* contact = input.contact && input.contact->known ? input.contact : nullptr;
    bool hasUser = uri->username && *uri->username;
    // A request to the device itself (no user part) is ours, except a call, which is always for someone.
    if (contact && (hasUser ? Unescaped(uri->username) != contact->user : method == "INVITE"))
        return Status(404, AnswerWhy::NotOurUser);
    // RFC 3261 8.2.2.3, after the Request-URI checks of 8.2.2.1; ACK and CANCEL returned above.
    if (!RequiredOptions(request).empty())
        return Status(420, AnswerWhy::BadExtension);

    if (method == "INVITE") {
        if (!input.filterMatched)
            return Status(480, AnswerWhy::Method);
        bool sameParameters = true;
        for (size_t i = 0; contact && i < contact->params.size() && sameParameters; ++i) {
            osip_uri_param_t* param = nullptr;
            sameParameters = osip_uri_param_get_byname(&uri->url_params, OsipName(contact->params[i].first.c_str()),
                                                       &param) == 0 &&
                             param &&
                             EqualNoCase(param->gvalue ? param->gvalue : "", contact->params[i].second.c_str());
        }
        if (!sameParameters)
            return Document(AnswerWhy::OtherParameter, false);
        if (!input.wakeSourceAllowed)
            return Document(AnswerWhy::ForeignSource, false);
        return Document(AnswerWhy::Call, true);
    }
    if (input.filterMatched)
        return Document(AnswerWhy::Filtered, false);
    for (const CMethodAnswer& entry : kMethodAnswers) {
        if (method == entry.method)
            return Status(entry.status, AnswerWhy::Method);
    }
    return Status(501, AnswerWhy::Unknown);
}

bool BuildAnswer(CSipMessage& request, const CAnswer& answer, const CPeer& source, uint64_t tagSalt,
                 std::string& response)
{
    response.clear();
    const char* phrase = Phrase(answer.status);
    osip_message_t* m = request.Raw();
    if (answer.kind != AnswerKind::Status || !phrase || !m || !request.IsRequest() || !m->to)
        return false;
    CResponseDocument document;
    document.statusCode = answer.status;
    document.statusLine = "SIP/2.0 " + std::to_string(answer.status) + " " + phrase;
    if (answer.status == 405 || answer.status == 501 || (answer.status == 200 && request.Method() == "OPTIONS"))
        document.headerLines = std::string("Allow: ") + kAllowedMethods + "\r\n";
    if (answer.status == 200 && request.Method() == "OPTIONS")
        document.headerLines += "Accept: application/sdp\r\n";
    if (answer.status == 420) {
        std::vector<std::string> options = RequiredOptions(request);
        std::string line = "Unsupported: ";
        for (size_t i = 0; i < options.size(); ++i) {
            // Copied into the answer: only an option-tag, which is a token, may go there.
            if (!IsToken(options[i]))
                return false;
            line += (i ? ", " : "") + options[i];
        }
        if (options.empty())
            return false;
        document.headerLines += line + "\r\n";
    }
    if (request.Method() == "CANCEL" && !HasToTag(m)) {
        // RFC 3261 9.2: the CANCEL's response carries the To tag of the INVITE's, made as BuildResponse makes it.
        char tag[kResponseTagLength];
        WriteResponseTag(ResponseTag(CancelledInviteKey(request), tagSalt), tag);
        osip_to_set_tag(m->to, osip_strdup(std::string(tag, kResponseTagLength).c_str()));
    }
    return BuildResponse(request, document, source, tagSalt, response);
}

std::vector<std::string> RequiredOptions(const CSipMessage& request)
{
    std::vector<std::string> options;
    osip_message_t* m = request.Raw();
    if (!m)
        return options;
    // The parser gives each comma-separated value of a Require header as a header of its own.
    osip_header_t* header = nullptr;
    for (int at = 0; (at = osip_message_get_require(m, at, &header)) >= 0; ++at) {
        if (!header || !header->hvalue)
            continue;
        std::string value = header->hvalue;
        size_t begin = value.find_first_not_of(" \t");
        size_t end = value.find_last_not_of(" \t");
        if (begin == std::string::npos)
            continue;
        value = value.substr(begin, end - begin + 1);
        if (std::find(options.begin(), options.end(), value) == options.end())
            options.push_back(value);
    }
    return options;
}

uint64_t CancelledInviteKey(const CSipMessage& cancel)
{
    // TransactionKey with the CSeq method read as INVITE; the parse tree is the caller's and comes back as it was.
    osip_message_t* m = cancel.Raw();
    if (!m || !m->cseq)
        return TransactionKey(cancel);
    char* method = m->cseq->method;
    char invite[] = "INVITE";
    m->cseq->method = invite;
    uint64_t key = TransactionKey(cancel);
    m->cseq->method = method;
    return key;
}

CPeer ResponseDestination(const CSipMessage& request, const CPeer& source)
{
    osip_message_t* m = request.Raw();
    osip_via_t* top = m ? static_cast<osip_via_t*>(osip_list_get(&m->vias, 0)) : nullptr;
    if (!top)
        return source;
    osip_generic_param_t* rport = nullptr;
    if (osip_via_param_get_byname(top, OsipName("rport"), &rport) == 0 && rport)
        return source;
    CPeer destination;
    destination.address = source.address;
    destination.port = EqualNoCase(top->protocol, "TLS") ? 5061 : 5060;
    if (top->port) {
        unsigned long port = 0;
        const char* p = top->port;
        for (; *p >= '0' && *p <= '9' && port <= 65535; ++p)
            port = port * 10 + static_cast<unsigned long>(*p - '0');
        // A port no socket can have is no destination; the source at least is one.
        if (*p || p == top->port || port == 0 || port > 65535)
            return source;
        destination.port = static_cast<USHORT>(port);
    }
    return destination;
}

}  // namespace SoftAgent
