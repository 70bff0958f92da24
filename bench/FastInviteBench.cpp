// What answering one INVITE costs without the sockets: the full path (libosip2's parse tree, BuildResponse with
// its read-back parse) and the fast path (one pass, the answer written into a buffer), on the load run's INVITE.
#include "agent/soft/FastInvite.h"
#include "agent/soft/SipMessages.h"
#include "tests/support/BusyDocument.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// Content-Length matches the 112 bytes of SDP below, and port 40001 in the Via is the one in
// kPeer, so an edit to either has to keep them in step.
const char kInvite[] =
    "INVITE sip:alice@127.0.0.1:5060 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 127.0.0.1:40001;branch=z9hG4bK-0a1b2c3d-3-123456;rport\r\n"
    "From: <sip:load@127.0.0.1:40001>;tag=0a1b2c3d-3-123456\r\n"
    "To: <sip:alice@127.0.0.1:5060>\r\n"
    "Call-ID: lg0a1b2c3dx3x123456\r\n"
    "CSeq: 1 INVITE\r\n"
    "Contact: <sip:load@127.0.0.1:40001>\r\n"
    "Max-Forwards: 70\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: 112\r\n"
    "\r\n"
    "v=0\r\n"
    "o=load 1 1 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "c=IN IP4 127.0.0.1\r\n"
    "t=0 0\r\n"
    "m=audio 6000 RTP/AVP 0\r\n"
    "a=rtpmap:0 PCMU/8000\r\n";

const SoftAgent::CResponseDocument& Busy()
{
    return BusyDocument::Parsed();
}

const SoftAgent::CPeer kPeer{"127.0.0.1", 40001};

void BM_InviteFullPath(benchmark::State& state)
{
    SoftAgent::CSipMessage message;
    std::string response;
    for (auto _ : state) {
        // sizeof counts the terminating null, which is not part of the message, hence the - 1.
        bool ok = SoftAgent::ClassifyInbound(kInvite, sizeof(kInvite) - 1, 16384, message) ==
                  SoftAgent::InboundKind::Request;
        // The key is not used further; DoNotOptimize keeps the compiler from dropping its
        // computation, so that its cost stays in the measurement.
        benchmark::DoNotOptimize(SoftAgent::TransactionKey(message));
        ok = ok && SoftAgent::BuildResponse(message, Busy(), kPeer, 1, response);
        // Clearing inside the timed loop gives the next round an empty message and counts the
        // cleanup as part of the cost.
        message.Clear();
        if (!ok)
            state.SkipWithError("the full path did not answer");
        benchmark::DoNotOptimize(response.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InviteFullPath);

void BM_InviteFastPath(benchmark::State& state)
{
    char out[2048];
    SoftAgent::CFastInvite fast;
    for (auto _ : state) {
        bool ok = fast.Parse(kInvite, sizeof(kInvite) - 1);
        benchmark::DoNotOptimize(fast.TransactionKey());
        // A length of 0 stands for a failed Parse as well as a failed Build, so one check covers
        // both and a run that did not answer is reported as an error, not as a fast time.
        size_t length = ok ? fast.Build(Busy(), kPeer, 1, out, sizeof(out)) : 0;
        if (length == 0)
            state.SkipWithError("the fast path fell back");
        benchmark::DoNotOptimize(out);
        // Makes the compiler treat the bytes in out as read, so it cannot discard the writes of
        // Build.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InviteFastPath);

}  // namespace

BENCHMARK_MAIN();
