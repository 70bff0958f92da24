// vell-softagent: the software agent on its own, answering every INVITE on a port with the plug-in's "486 Busy
// Here" until it is told to stop or its time is up, then printing its counters. For load runs (bench/*-load.sh),
// which compare its answering set-ups, and for trials by hand; it registers nowhere.
#include "agent/soft/SoftNetAgent.h"
#include "plugin/SipText.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

namespace {

volatile std::sig_atomic_t g_stop = 0;

void OnSignal(int)
{
    g_stop = 1;
}

struct CSettings {
    SoftAgent::COptions agent;
    bool havePort = false;
    unsigned long seconds = 0;  // 0: until SIGINT or SIGTERM
};

// Decimal digits only, at most max: no sign, no base prefix, no spaces.
bool ParseUnsigned(const char* text, unsigned long max, unsigned long& value)
{
    if (text[0] < '0' || text[0] > '9')
        return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoul(text, &end, 10);
    return *end == '\0' && errno == 0 && value <= max;
}

// One row a switch: the usage line and the refusal are both written from it, so a new switch is one row.
struct COption {
    const char* name;
    const char* value;    // what the usage calls its value; nullptr for a switch that takes none
    const char* refusal;  // printed when the value is refused
    bool (*apply)(const char* value, CSettings& settings);
};

const COption kOptions[] = {
    {"--port", "N", "--port takes 1 to 65535",
     [](const char* v, CSettings& s) {
         unsigned long n = 0;
         if (!ParseUnsigned(v, 65535, n) || n == 0)
             return false;
         s.agent.localPort = static_cast<USHORT>(n);
         s.havePort = true;
         return true;
     }},
    {"--bind", "ADDRESS", "--bind takes an IPv4 address",
     [](const char* v, CSettings& s) {
         s.agent.bindAddress = v;
         return !s.agent.bindAddress.empty();
     }},
    {"--threads", "N", "--threads takes 1 to 16",
     [](const char* v, CSettings& s) {
         unsigned long n = 0;
         if (!ParseUnsigned(v, 16, n) || n == 0)
             return false;
         s.agent.answeringThreads = static_cast<unsigned>(n);
         return true;
     }},
    {"--transport", "udp|tcp", "--transport takes udp or tcp",
     [](const char* v, CSettings& s) {
         if (std::strcmp(v, "udp") == 0)
             s.agent.transportWithoutGenerator = 0;
         else if (std::strcmp(v, "tcp") == 0)
             s.agent.transportWithoutGenerator = 1;
         else
             return false;
         return true;
     }},
    {"--seconds", "S", "--seconds takes 0 (until stopped) to 86400",
     [](const char* v, CSettings& s) { return ParseUnsigned(v, 86400, s.seconds); }},
    // Each answering thread its own socket on the port (SO_REUSEPORT), steered by the engine: the default, said
    // out loud for load runs that compare set-ups.
    {"--socket-per-thread", nullptr, "",
     [](const char*, CSettings& s) {
         s.agent.socketPerThread = true;
         return true;
     }},
    // All answering threads on one socket: the set-up the default replaced, for comparison.
    {"--shared-socket", nullptr, "",
     [](const char*, CSettings& s) {
         s.agent.socketPerThread = false;
         return true;
     }},
};

int Usage(const std::string& problem)
{
    std::fprintf(stderr, "vell-softagent: %s\nusage: vell-softagent [--version]", problem.c_str());
    for (const COption& option : kOptions)
        std::fprintf(stderr, option.value ? " [%s %s]" : " [%s]", option.name, option.value);
    std::fprintf(stderr, "\n  --port is required; the agent answers on 127.0.0.1 unless --bind says otherwise\n");
    return 2;
}

// 0 when the settings are complete, else the exit code of the usage message already printed.
int ParseArguments(int argc, char** argv, CSettings& settings)
{
    for (int i = 1; i < argc; ++i) {
        const COption* option = nullptr;
        for (const COption& candidate : kOptions)
            if (std::strcmp(argv[i], candidate.name) == 0)
                option = &candidate;
        if (!option)
            return Usage(std::string("unknown argument ") + argv[i]);
        const char* value = "";
        if (option->value) {
            if (i + 1 >= argc)
                return Usage(std::string("missing value after ") + option->name);
            value = argv[++i];
        }
        if (!option->apply(value, settings))
            return Usage(option->refusal);
    }
    return settings.havePort ? 0 : Usage("--port is required");
}

void PrintCounters(const SoftAgent::CCounters& c)
{
    std::printf("received %llu answered %llu reanswered %llu acks %llu dropped %llu (malformed %llu oversized %llu "
                "unmatched %llu) send-errors %llu\n",
                (unsigned long long)c.received, (unsigned long long)c.invitesAnswered,
                (unsigned long long)c.retransmissionsAnswered, (unsigned long long)c.acksAbsorbed,
                (unsigned long long)c.dropped, (unsigned long long)c.droppedMalformed,
                (unsigned long long)c.droppedOversized, (unsigned long long)c.droppedUnmatched,
                (unsigned long long)c.sendErrors);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("vell-softagent %s\n", VELL_VERSION_TEXT);
        return 0;
    }
    CSettings settings;
    settings.agent.eventQueueLimit = 0;
    settings.agent.bindAddress = "127.0.0.1";
    if (int code = ParseArguments(argc, argv, settings))
        return code;
    const SoftAgent::COptions& options = settings.agent;

    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);

    // The very document the plug-in hands an adapter, so a load run answers with the product's bytes.
    CBusyDocument busy;
    CComPtr<SoftAgent::CSoftNetAgent> agent;
    if (FAILED(BuildBusyDocument(busy)) || FAILED(SoftAgent::CSoftNetAgent::Create(options, agent)))
        return Usage("out of memory");
    SipDocument document{busy.text.Get(), busy.startLineLength, busy.headerLength, busy.bodyLength};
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
        std::fprintf(stderr, "vell-softagent: could not start on %s:%u (0x%08X)\n", options.bindAddress.c_str(),
                     static_cast<unsigned>(options.localPort), static_cast<unsigned>(hr));
        return 1;
    }
    std::printf("listening on %s:%u with %u thread(s)%s\n", options.bindAddress.c_str(),
                static_cast<unsigned>(options.localPort), options.answeringThreads,
                options.transportWithoutGenerator == 1 ? ""
                : options.socketPerThread              ? ", a socket each"
                                                       : ", one socket");
    std::fflush(stdout);
    for (unsigned long waited = 0; !g_stop && (settings.seconds == 0 || waited < settings.seconds * 10); ++waited)
        usleep(100000);
    agent->StopAgent(hAgent);
    agent->RemoveNetAgent(hAgent);
    agent->RemoveSipDocument(hDocument);
    PrintCounters(agent->Counters());
    return 0;
}
