// Differential: the same bytes through the fast INVITE path and through the full one (libosip2's parse tree and
// BuildResponse). The fast path may always fall back; when it answers, the full path must answer too, with the
// very same bytes, the same transaction key, Call-ID, Request-URI (which routes it), response destination and
// dialog verdict, for a peer at the Via's own address and for one elsewhere (which adds received).
#include "agent/soft/FastInvite.h"
#include "agent/soft/MethodAnswers.h"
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

void Require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

void Compare(const char* bytes, size_t size, const SoftAgent::CFastInvite& fast, const SoftAgent::CPeer& peer)
{
    constexpr uint64_t kSalt = 0x0123456789abcdefull;
    SoftAgent::CSipMessage message;
    SoftAgent::InboundKind kind = SoftAgent::ClassifyInbound(bytes, size, 16384, message);
    Require(kind == SoftAgent::InboundKind::Request);
    Require(message.Method() == "INVITE");
    Require(fast.TransactionKey() == SoftAgent::TransactionKey(message));
    Require(std::string(fast.CallId().data, fast.CallId().size) == message.CallId());
    SoftAgent::CSipUri fastUri, fullUri;
    bool fastAddressed = fast.RequestUri(fastUri);
    Require(fastAddressed == message.RequestUri(fullUri));
    Require(!fastAddressed || (fastUri.user == fullUri.user && fastUri.host == fullUri.host &&
                               fastUri.port == fullUri.port && fastUri.params == fullUri.params));
    SoftAgent::CPeer fastTo = fast.ResponseDestination(peer);
    SoftAgent::CPeer fullTo = SoftAgent::ResponseDestination(message, peer);
    Require(fastTo.address == fullTo.address && fastTo.port == fullTo.port);
    // The answer the engine decides for it, with no registered contact: 481 inside a dialog (a To tag), which the
    // fast path leaves to the full one, else the filter's document.
    SoftAgent::CAnswerInput input;
    input.filterMatched = true;
    SoftAgent::CAnswer answer = SoftAgent::DecideAnswer(message, input);
    Require(fast.HasToTag() == (answer.why == SoftAgent::AnswerWhy::NoDialog));
    Require(fast.HasToTag() || answer.kind == SoftAgent::AnswerKind::Document);
    std::string full;
    Require(SoftAgent::BuildResponse(message, Document(), peer, kSalt, full));
    static char out[65536];
    size_t length = fast.Build(Document(), peer, kSalt, out, sizeof(out));
    Require(length == full.size() && std::memcmp(out, full.data(), length) == 0);
    // The bound the engine sizes its reply by holds every answer.
    Require(length <= fast.AnswerBound(Document(), peer));
    // Too small a buffer gives nothing rather than a cut response.
    Require(fast.Build(Document(), peer, kSalt, out, length - 1) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 16384)
        return 0;
    const char* bytes = reinterpret_cast<const char*>(data);
    SoftAgent::CFastInvite fast;
    if (!fast.Parse(bytes, size))
        return 0;
    Compare(bytes, size, fast, SoftAgent::CPeer{"127.0.0.1", 5060});
    Compare(bytes, size, fast, SoftAgent::CPeer{"192.0.2.7", 40000});
    return 0;
}
