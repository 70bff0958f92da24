// Any datagram: sorted, parsed, and for a request answered with the 486 document, as an answering thread does,
// and given the answer, wake decision and destination an away contact would; then, parsed again, routed and
// answered by an agent's responder and as a request for nobody, as the engine does.
#include "agent/soft/MethodAnswers.h"
#include "agent/soft/Responder.h"
#include "agent/soft/Routing.h"
#include "agent/soft/SipMessages.h"
#include "tests/support/BusyDocument.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace {

const SoftAgent::CResponseDocument& Document()
{
    return BusyDocument::Parsed();
}

const SoftAgent::CContactIdentity& Identity()
{
    static SoftAgent::CContactIdentity identity = [] {
        SoftAgent::CRegisterRequest request;
        request.Prepare("REGISTER sip:127.0.0.1 SIP/2.0\r\n"
                        "Via: SIP/2.0/UDP :0;branch=z9hG4bK-d87543-1--d87543-;rport\r\n"
                        "Contact: <sip:alice@:0;transport=UDP;line=1>\r\n"
                        "To: <sip:alice@127.0.0.1>\r\n"
                        "From: <sip:alice@127.0.0.1>;tag=3730af78\r\n"
                        "Call-ID: fuzz\r\n"
                        "CSeq: 2 REGISTER\r\n"
                        "Content-Length: 0\r\n\r\n",
                        "127.0.0.1", 5070);
        SoftAgent::CContactIdentity out;
        SoftAgent::ReadContactIdentity(request, out);
        return out;
    }();
    return identity;
}

// An agent registered as alice;line=1, whose every answer is checked below.
SoftAgent::CResponder& Responder()
{
    static SoftAgent::CResponder* responder = [] {
        std::vector<SoftAgent::CRule> rules(1);
        rules[0].method = "INVITE";
        rules[0].document = Document();
        auto* r = new SoftAgent::CResponder(1, rules, std::make_shared<SoftAgent::CRunStatus>(),
                                            std::make_shared<SoftAgent::CEventSink>(nullptr, 0),
                                            std::make_shared<SoftAgent::CCounterSet>(1));
        SoftAgent::CContactIdentity contact;
        contact.known = true;
        contact.user = "alice";
        contact.params.emplace_back("line", "1");
        r->SetContact(contact);
        return r;
    }();
    return *responder;
}

// An answer the agent sends must be a whole response, with no line a peer's bytes could have added.
void CheckAnswer(const std::string& answer)
{
    if (answer.empty())
        return;
    SoftAgent::CSipMessage check;
    if (!check.Parse(answer.data(), answer.size()) || check.IsRequest())
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    SoftAgent::CSipMessage message;
    const char* bytes = reinterpret_cast<const char*>(data);
    SoftAgent::InboundKind kind = SoftAgent::ClassifyInbound(bytes, size, 16384, message);
    if (kind == SoftAgent::InboundKind::Request) {
        SoftAgent::TransactionKey(message);
        SoftAgent::CPeer from{"127.0.0.1", 5060};
        std::string response;
        if (SoftAgent::BuildResponse(message, Document(), from, 1, response)) {
            // What the agent sends must itself be a message, with no line a peer's bytes could have added.
            SoftAgent::CSipMessage check;
            if (!check.Parse(response.data(), response.size()) || check.Status() != 486)
                __builtin_trap();
        }
        // BuildResponse changed the parse tree; the answer is decided on the request as it came.
        SoftAgent::CSipMessage request;
        if (!request.Parse(bytes, size))
            __builtin_trap();
        SoftAgent::CAnswerInput input;
        input.contact = &Identity();
        input.filterMatched = size & 1;
        input.wakeSourceAllowed = size & 2;
        input.cancelMatchesInvite = size & 4;
        SoftAgent::CAnswer answer = SoftAgent::DecideAnswer(request, input);
        if (answer.wake && (answer.kind != SoftAgent::AnswerKind::Document || !input.wakeSourceAllowed))
            __builtin_trap();
        SoftAgent::CPeer to = SoftAgent::ResponseDestination(request, from);
        if (to.address != from.address || to.port == 0)
            __builtin_trap();
        SoftAgent::CancelledInviteKey(request);
        if (answer.kind == SoftAgent::AnswerKind::Status &&
            SoftAgent::BuildAnswer(request, answer, from, 1, response)) {
            SoftAgent::CSipMessage check;
            if (!check.Parse(response.data(), response.size()) || check.Status() != answer.status)
                __builtin_trap();
        }
        // The engine's way: route by the Request-URI, answer as the agent or as nobody, on a fresh parse.
        SoftAgent::CSipMessage again;
        if (!again.Parse(bytes, size))
            __builtin_trap();  // it parsed once
        SoftAgent::CSipUri target;
        if (again.RequestUri(target)) {
            SoftAgent::CContactTable table;
            SoftAgent::CSipUri contact;
            contact.user = "alice";
            contact.host = "127.0.0.1";
            contact.port = 5070;
            contact.params.emplace_back("line", "1");
            table.Add(7, contact);
            table.Find(target);
        }
        SoftAgent::ResponseDestination(again, from);
        std::string reply;
        Responder().Handle(again, from, 0, size % 2 == 0, reply);
        CheckAnswer(reply);
        SoftAgent::CSipMessage third;
        third.Parse(bytes, size);
        if (SoftAgent::AnswerNoTarget(third, from, 2, reply))
            CheckAnswer(reply);
    } else if (kind == SoftAgent::InboundKind::Response) {
        message.TopBranch();
        message.CallId();
        message.CSeqNumber();
    }
    return 0;
}
