// vell-flood-agent: the software agent as a sleep proxy facing a flood: it registers alice with a registrar of its
// own (a socket in this program on --registrar-address, that answers every REGISTER 200 and nothing else), so that
// the registrar's address is the one whose calls may wake the host, then answers until told to stop and prints
// what it did: the INVITEs it answered with the 486, those of them that asked to wake the host (the WakeRequested
// and WakeRepeated events), and the requests for nobody it answered 404 or dropped. bench/flood-load.sh drives it.
//
// usage: vell-flood-agent --port N [--threads N] [--registrar-address A] [--registrar-port P] [--seconds S]
//                         [--shared-socket]
#include "agent/soft/Events.h"
#include "agent/soft/SoftNetAgent.h"
#include "tests/support/BusyDocument.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

volatile std::sig_atomic_t g_stop = 0;
std::atomic<unsigned long long> g_wakes{0};
std::atomic<unsigned long long> g_registers{0};

void OnSignal(int)
{
    g_stop = 1;
}

int Usage(const char* message)
{
    std::fprintf(stderr, "vell-flood-agent: %s\n", message);
    std::fprintf(stderr, "usage: vell-flood-agent --port N [--threads N] [--registrar-address A] [--registrar-port P] "
                         "[--seconds S] [--shared-socket]\n");
    return 2;
}

// The value of a header line of the request (long name only, as the agent writes them), or empty.
std::string Header(const std::string& message, const char* name)
{
    std::string key = std::string("\r\n") + name + ":";
    size_t at = message.find(key);
    if (at == std::string::npos)
        return std::string();
    size_t start = message.find_first_not_of(' ', at + key.size());
    size_t end = message.find("\r\n", start);
    return start == std::string::npos || end == std::string::npos ? std::string() : message.substr(start, end - start);
}

// Answers every REGISTER 200 with the Contact granted for an hour; anything else goes unanswered.
void Registrar(int fd)
{
    char buffer[4096];
    while (!g_stop) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) != 1)
            continue;
        sockaddr_in from{};
        socklen_t length = sizeof(from);
        ssize_t n = ::recvfrom(fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n <= 0)
            continue;
        std::string request(buffer, static_cast<size_t>(n));
        if (request.compare(0, 9, "REGISTER ") != 0)
            continue;
        std::string response = "SIP/2.0 200 OK\r\nVia: " + Header(request, "Via") + "\r\nFrom: " +
                               Header(request, "From") + "\r\nTo: " + Header(request, "To") + ";tag=reg\r\nCall-ID: " +
                               Header(request, "Call-ID") + "\r\nCSeq: " + Header(request, "CSeq") +
                               "\r\nContact: " + Header(request, "Contact") + ";expires=3600\r\nExpires: 3600\r\n" +
                               "Content-Length: 0\r\n\r\n";
        ::sendto(fd, response.data(), response.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
        g_registers.fetch_add(1);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    SoftAgent::COptions options;
    options.bindAddress = "127.0.0.1";
    options.onEvent = [](const SoftAgent::CEvent& event) {
        if (event.kind == SoftAgent::EventKind::WakeRequested || event.kind == SoftAgent::EventKind::WakeRepeated)
            g_wakes.fetch_add(1, std::memory_order_relaxed);
    };
    std::string registrarAddress = "127.0.0.2";
    unsigned long seconds = 600, port = 0, threads = 4, registrarPort = 5060;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--shared-socket") {
            options.socketPerThread = false;
            continue;
        }
        if (i + 1 >= argc)
            return Usage(("missing value after " + arg).c_str());
        const char* value = argv[++i];
        if (arg == "--port")
            port = std::strtoul(value, nullptr, 10);
        else if (arg == "--threads")
            threads = std::strtoul(value, nullptr, 10);
        else if (arg == "--registrar-address")
            registrarAddress = value;
        else if (arg == "--registrar-port")
            registrarPort = std::strtoul(value, nullptr, 10);
        else if (arg == "--seconds")
            seconds = std::strtoul(value, nullptr, 10);
        else
            return Usage(("unknown argument " + arg).c_str());
    }
    sockaddr_in registrar{};
    registrar.sin_family = AF_INET;
    registrar.sin_port = htons(static_cast<uint16_t>(registrarPort));
    if (port == 0 || port > 65535 || registrarPort == 0 || registrarPort > 65535 || threads == 0 || threads > 15 ||
        seconds == 0 || seconds > 3600 || ::inet_pton(AF_INET, registrarAddress.c_str(), &registrar.sin_addr) != 1 ||
        (ntohl(registrar.sin_addr.s_addr) >> 24) != 127)
        return Usage("port 1..65535, threads 1..15, seconds 1..3600, a loopback registrar address");
    options.localPort = static_cast<USHORT>(port);
    options.answeringThreads = static_cast<unsigned>(threads);
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);

    int registrarFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (registrarFd < 0 || ::bind(registrarFd, reinterpret_cast<sockaddr*>(&registrar), sizeof(registrar)) != 0)
        return Usage("cannot bind the registrar's socket");
    std::thread registrarThread([registrarFd] { Registrar(registrarFd); });

    CComPtr<SoftAgent::CSoftNetAgent> agent;
    int status = 1;
    AgentHandle hDocument = 0, hAgent = 0, hFilter = 0, hGenerator = 0;
    HRESULT hr = SoftAgent::CSoftNetAgent::Create(options, agent);
    SipDocument document = BusyDocument::Record();
    if (SUCCEEDED(hr))
        hr = agent->AddSipDocument(&document, &hDocument);
    if (SUCCEEDED(hr))
        hr = agent->AddNetAgent(0, 0, 3, nullptr, &hAgent);
    char text[1024];
    std::snprintf(text, sizeof(text),
                  "REGISTER sip:%s SIP/2.0\r\n"
                  "Via: SIP/2.0/UDP :0;branch=z9hG4bK-flood;rport\r\n"
                  "Max-Forwards: 70\r\n"
                  "Contact: <sip:alice@:0;transport=UDP>\r\n"
                  "To: <sip:alice@%s>\r\n"
                  "From: <sip:alice@%s>;tag=flood\r\n"
                  "Call-ID: flood-registration\r\n"
                  "CSeq: 1 REGISTER\r\n"
                  "Expires: 3600\r\n"
                  "Content-Length: 0\r\n"
                  "\r\n",
                  registrarAddress.c_str(), registrarAddress.c_str(), registrarAddress.c_str());
    RegisterTarget target{};
    target.Address = registrarAddress.c_str();
    target.AddressLength = static_cast<ULONG>(registrarAddress.size());
    target.Port = static_cast<USHORT>(registrarPort);
    RegisterMessage message{};
    message.Text = text;
    message.Length = static_cast<ULONG>(std::strlen(text));
    message.RetransmitInterval = 30;
    message.Mode = 1;
    message.Flag1 = 1;
    message.Flag2 = 1;
    if (SUCCEEDED(hr))
        hr = agent->SipAgentAddRegisterGenerator(hAgent, &target, &message, 1, 0, 30, 1, &hGenerator);
    FilterAction action{hDocument, 4};
    if (SUCCEEDED(hr))
        hr = agent->SipAgentAddFilter(hAgent, 0, 1, &action, 0, 6, "INVITE", &hFilter);
    if (SUCCEEDED(hr))
        hr = agent->StartAgent(hAgent, 1);
    bool registered = false;
    for (int waited = 0; SUCCEEDED(hr) && !registered && !g_stop && waited < 100; ++waited) {
        GeneratorStatus generator{};
        registered = SUCCEEDED(agent->NetAgentGetGeneratorStatus(hAgent, hGenerator, &generator)) &&
                     generator.Word0 == SoftAgent::kGeneratorRegistered;
        if (!registered)
            usleep(100000);
    }
    if (registered) {
        std::printf("registered alice at %s:%lu; listening on 127.0.0.1:%lu with %lu thread(s)%s\n",
                    registrarAddress.c_str(), registrarPort, port, threads,
                    options.socketPerThread ? ", a socket each" : " on one socket");
        std::fflush(stdout);
        for (unsigned long waited = 0; !g_stop && waited < seconds * 10; ++waited)
            usleep(100000);
        SoftAgent::CCounters c = agent->Counters();
        std::printf("received %llu answered %llu without_wake %llu wakes %llu reanswered %llu no_target_answered %llu "
                    "no_target_dropped %llu malformed %llu registers %llu\n",
                    (unsigned long long)c.received, (unsigned long long)c.invitesAnswered,
                    (unsigned long long)c.answeredWithoutWake, g_wakes.load(),
                    (unsigned long long)c.retransmissionsAnswered, (unsigned long long)c.answeredNoTarget,
                    (unsigned long long)c.droppedNoTarget, (unsigned long long)c.droppedMalformed,
                    g_registers.load());
        status = 0;
    } else {
        std::fprintf(stderr, "vell-flood-agent: not registered (0x%08X)\n", static_cast<unsigned>(hr));
    }
    if (agent)
        agent->StopAgent(hAgent);
    g_stop = 1;
    registrarThread.join();
    ::close(registrarFd);
    return status;
}
