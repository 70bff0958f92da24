// Any datagram: sorted, parsed, and for a request answered with the 486 document, as an answering thread does.
#include "agent/soft/SipMessages.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace {

const SoftAgent::CResponseDocument& Document()
{
    static SoftAgent::CResponseDocument document = [] {
        static const char kBusy[] = "SIP/2.0 486 Busy Here\r\nUser-Agent: Varno(R) Lumetra Vell Plugin Agent\r\n";
        SoftAgent::CResponseDocument d;
        SoftAgent::ParseDocument(kBusy, 23, 48, 0, d);
        return d;
    }();
    return document;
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
    } else if (kind == SoftAgent::InboundKind::Response) {
        message.TopBranch();
        message.CallId();
        message.CSeqNumber();
    }
    return 0;
}
