// vell-bench-agent: the software agent as the load run drives it, answering every INVITE on a port with "486 Busy
// Here" until told to stop, with the answering set-ups worth comparing: a socket per answering thread (the default;
// --socket-per-thread says so) or --shared-socket, one socket all threads read. Prints its counters when it stops.
#include "agent/soft/SoftNetAgent.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

namespace {

// A signal handler may write this type, and volatile makes the waiting loop in main read it afresh
// each time.
volatile std::sig_atomic_t g_stop = 0;

void OnSignal(int)
{
    g_stop = 1;
}

int Usage(const char* message)
{
    std::fprintf(stderr, "vell-bench-agent: %s\n", message);
    std::fprintf(stderr, "usage: vell-bench-agent --port N [--bind A] [--threads N] [--seconds S] "
                         "[--socket-per-thread | --shared-socket]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    SoftAgent::COptions options;
    options.eventQueueLimit = 0;
    options.bindAddress = "127.0.0.1";
    unsigned long seconds = 600, port = 0, threads = 1;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--version") {
            std::printf("vell-bench-agent %s\n", VELL_VERSION_TEXT);
            return 0;
        }
        if (arg == "--socket-per-thread") {
            options.socketPerThread = true;
            continue;
        }
        if (arg == "--shared-socket") {
            options.socketPerThread = false;
            continue;
        }
        if (i + 1 >= argc)
            return Usage(("missing value after " + arg).c_str());
        const char* value = argv[++i];
        if (arg == "--port")
            port = std::strtoul(value, nullptr, 10);
        else if (arg == "--bind")
            options.bindAddress = value;
        else if (arg == "--threads")
            threads = std::strtoul(value, nullptr, 10);
        else if (arg == "--seconds")
            seconds = std::strtoul(value, nullptr, 10);
        else
            return Usage(("unknown argument " + arg).c_str());
    }
    if (port == 0 || port > 65535 || threads == 0 || threads > 16 || seconds == 0 || seconds > 3600)
        return Usage("port 1..65535, threads 1..16, seconds 1..3600");
    options.localPort = static_cast<USHORT>(port);
    options.answeringThreads = static_cast<unsigned>(threads);
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);

    SoftAgent::CSoftNetAgent* agent = SoftAgent::CSoftNetAgent::Create(options);
    if (!agent)
        return Usage("out of memory");
    static const char kBusy[] = "SIP/2.0 486 Busy Here\r\nUser-Agent: Varno(R) Lumetra Vell Plugin Agent\r\n";
    SipDocument document{kBusy, 23, 48, 0};
    AgentHandle hDocument = 0, hAgent = 0, hFilter = 0;
    HRESULT hr = agent->AddSipDocument(&document, &hDocument);
    if (SUCCEEDED(hr))
        hr = agent->AddNetAgent(0, 0, 3, nullptr, &hAgent);
    FilterAction action{hDocument, 4};
    if (SUCCEEDED(hr))
        hr = agent->SipAgentAddFilter(hAgent, 0, 1, &action, 0, 6, "INVITE", &hFilter);
    if (SUCCEEDED(hr))
        hr = agent->StartAgent(hAgent, 1);
    if (FAILED(hr)) {
        std::fprintf(stderr, "vell-bench-agent: could not start on %s:%lu (0x%08X)\n", options.bindAddress.c_str(),
                     port, static_cast<unsigned>(hr));
        agent->Release();
        return 1;
    }
    std::printf("listening on %s:%lu with %lu thread(s)%s\n", options.bindAddress.c_str(), port, threads,
                options.socketPerThread ? ", a socket each" : "");
    std::fflush(stdout);
    for (unsigned long waited = 0; !g_stop && waited < seconds * 10; ++waited)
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
