// vell-softagent: the software agent on its own, answering every INVITE on a port with "486 Busy Here" until it is
// told to stop, then printing its counters. For load runs and trials by hand; it registers nowhere.
#include "agent/soft/SoftNetAgent.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

namespace {

// Written by the handler and polled by the wait loop in main; volatile sig_atomic_t is a type a
// signal handler may portably write.
volatile std::sig_atomic_t g_stop = 0;

void OnSignal(int)
{
    g_stop = 1;
}

int Usage(const char* message)
{
    std::fprintf(stderr, "vell-softagent: %s\n", message);
    std::fprintf(stderr,
                 "usage: vell-softagent --port N [--bind ADDRESS] [--threads N] [--transport udp|tcp] [--seconds S] "
                 "[--shared-socket]\n");
    return 2;
}

bool ParseUnsigned(const char* text, unsigned long max, unsigned long& value)
{
    char* end = nullptr;
    errno = 0;
    value = std::strtoul(text, &end, 10);
    // strtoul skips blanks and accepts a sign, so "-1" would become a huge number; requiring a
    // digit first rules that out, and the empty string too. errno catches overflow, and *end
    // catches trailing text such as "80x".
    return text[0] >= '0' && text[0] <= '9' && end && *end == '\0' && errno == 0 && value <= max;
}

}  // namespace

int main(int argc, char** argv)
{
    SoftAgent::COptions options;
    options.eventQueueLimit = 0;
    options.bindAddress = "127.0.0.1";
    unsigned long seconds = 0;
    bool havePort = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--version") {
            std::printf("vell-softagent %s\n", VELL_VERSION_TEXT);
            return 0;
        }
        // All answering threads on one socket, instead of a socket each.
        if (arg == "--shared-socket") {
            options.socketPerThread = false;
            continue;
        }
        if (i + 1 >= argc)
            return Usage(("missing value after " + arg).c_str());
        const char* value = argv[++i];
        unsigned long n = 0;
        if (arg == "--port") {
            if (!ParseUnsigned(value, 65535, n) || n == 0)
                return Usage("--port takes 1 to 65535");
            options.localPort = static_cast<USHORT>(n);
            havePort = true;
        } else if (arg == "--bind") {
            options.bindAddress = value;
        } else if (arg == "--threads") {
            if (!ParseUnsigned(value, 16, n) || n == 0)
                return Usage("--threads takes 1 to 16");
            options.answeringThreads = static_cast<unsigned>(n);
        } else if (arg == "--transport") {
            if (std::strcmp(value, "udp") == 0)
                options.transportWithoutGenerator = 0;
            else if (std::strcmp(value, "tcp") == 0)
                options.transportWithoutGenerator = 1;
            else
                return Usage("--transport takes udp or tcp");
        } else if (arg == "--seconds") {
            if (!ParseUnsigned(value, 86400, n))
                return Usage("--seconds takes 0 to 86400");
            seconds = n;
        } else {
            return Usage(("unknown argument " + arg).c_str());
        }
    }
    if (!havePort)
        return Usage("--port is required");

    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);

    SoftAgent::CSoftNetAgent* agent = SoftAgent::CSoftNetAgent::Create(options);
    if (!agent)
        return Usage("out of memory");
    static const char kBusy[] = "SIP/2.0 486 Busy Here\r\nUser-Agent: Varno(R) Lumetra Vell Plugin Agent\r\n";
    SipDocument document{kBusy, 23, 48, 0};
    AgentHandle hDocument = 0, hAgent = 0, hFilter = 0;
    FilterAction action{0, 4};
    HRESULT hr = agent->AddSipDocument(&document, &hDocument);
    if (SUCCEEDED(hr))
        hr = agent->AddNetAgent(0, 0, 3, nullptr, &hAgent);
    action.Document = hDocument;
    if (SUCCEEDED(hr))
        hr = agent->SipAgentAddFilter(hAgent, 0, 1, &action, 0, 6, "INVITE", &hFilter);
    if (SUCCEEDED(hr))
        hr = agent->StartAgent(hAgent, 1);
    if (FAILED(hr)) {
        std::fprintf(stderr, "vell-softagent: could not start on %s:%u (0x%08X)\n", options.bindAddress.c_str(),
                     static_cast<unsigned>(options.localPort), static_cast<unsigned>(hr));
        agent->Release();
        return 1;
    }
    std::printf("listening on %s:%u with %u thread(s)\n", options.bindAddress.c_str(),
                static_cast<unsigned>(options.localPort), options.answeringThreads);
    std::fflush(stdout);
    for (unsigned long waited = 0; !g_stop && (seconds == 0 || waited < seconds * 10); ++waited)
        usleep(100000);
    agent->StopAgent(hAgent);
    agent->RemoveNetAgent(hAgent);
    agent->RemoveSipDocument(hDocument);
    SoftAgent::CCounters c = agent->Counters();
    std::printf("received %llu answered %llu reanswered %llu acks %llu dropped %llu (malformed %llu oversized %llu "
                "unmatched %llu) send-errors %llu\n",
                (unsigned long long)c.received, (unsigned long long)c.invitesAnswered,
                (unsigned long long)c.retransmissionsAnswered, (unsigned long long)c.acksAbsorbed,
                (unsigned long long)c.dropped, (unsigned long long)c.droppedMalformed,
                (unsigned long long)c.droppedOversized, (unsigned long long)c.droppedUnmatched,
                (unsigned long long)c.sendErrors);
    agent->Release();
    return 0;
}
