// Any datagram as the registrar's answer: parsed, matched against the transaction in flight, its expiry read and
// its challenge answered, as the register client does.
#include "agent/soft/Digest.h"
#include "agent/soft/RegisterClient.h"
#include "agent/soft/SipMessages.h"

#include <cstdint>
#include <string>

namespace {

struct CSink : SoftAgent::CRegisterClient::IOutput {
    std::string last;
    bool SendToServer(const std::string& bytes) override
    {
        if (bytes != "\r\n\r\n")
            last = bytes;
        // A challenge's values end up in our request: it must stay one parseable REGISTER.
        if (bytes != "\r\n\r\n") {
            SoftAgent::CSipMessage check;
            if (!check.Parse(bytes.data(), bytes.size()) || check.Method() != "REGISTER")
                __builtin_trap();
        }
        return true;
    }
    void OnClientEvent(SoftAgent::EventKind, ULONG, const std::string&) override {}
};

const SoftAgent::CRegisterRequest& Request()
{
    static SoftAgent::CRegisterRequest request = [] {
        SoftAgent::CRegisterRequest r;
        r.Prepare("REGISTER sip:127.0.0.1 SIP/2.0\r\n"
                  "Via: SIP/2.0/UDP :0;branch=z9hG4bK-d87543-1--d87543-;rport\r\n"
                  "Max-Forwards: 70\r\n"
                  "Contact: <sip:alice@:0;transport=UDP;>\r\n"
                  "To: <sip:alice@127.0.0.1>\r\n"
                  "From: <sip:alice@127.0.0.1>;tag=3730af78\r\n"
                  "Call-ID: fuzz\r\n"
                  "CSeq: 2 REGISTER\r\n"
                  "Expires: 3600\r\n"
                  "Content-Length: 0\r\n\r\n",
                  "127.0.0.1", 5070);
        return r;
    }();
    return request;
}

}  // namespace

// The fuzzer's bytes are the status line and the headers of the registrar's answer; the headers that tie it to
// the request in flight are put in after the status line, so that every answer reaches the client's logic.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string input(reinterpret_cast<const char*>(data), size);
    CSink sink;
    SoftAgent::CRegisterClient::CSettings settings;
    settings.haveCredential = true;
    settings.user = "alice";
    CSecret password;
    password.Assign("s3cret", 6);
    settings.password = &password;
    SoftAgent::CRegisterClient client(Request(), settings, sink);
    auto now = SoftAgent::CRegisterClient::Clock::now();
    client.Start(now);

    // The second round answers the removal of the binding, as a stop sends it.
    for (int round = 0; round < 2; ++round) {
        if (round == 1)
            client.Unregister(now);
        SoftAgent::CSipMessage sent;
        if (!sent.Parse(sink.last.data(), sink.last.size()))
            __builtin_trap();
        size_t eol = input.find("\r\n");
        std::string statusLine = input.substr(0, eol);
        std::string rest = eol == std::string::npos ? std::string("\r\n") : input.substr(eol + 2);
        std::string text = statusLine + "\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;branch=" + sent.TopBranch() +
                           "\r\nCall-ID: " + client.CallId() + "\r\nCSeq: " + std::to_string(sent.CSeqNumber()) +
                           " REGISTER\r\n" + rest;
        SoftAgent::CSipMessage response;
        if (!response.Parse(text.data(), text.size()) || response.IsRequest())
            return 0;
        SoftAgent::GrantedExpires(response, Request());
        SoftAgent::CDigestChallenge challenge;
        SoftAgent::ReadChallenge(response, challenge);
        client.OnResponse(response, now);
        client.Tick(now + std::chrono::seconds(40));
    }
    return 0;
}
