// Measured runs of vell-agentd, in one process and on loopback only, every run bounded in count and time:
//   registrations --hosts N    N hosts' agents registering with a registrar (an in-run UDP responder that answers
//                              every REGISTER with 200 OK): time until all are registered, resident memory per
//                              registration; then the highest INVITE rate answered without loss.
//                              With --hosts 1, the figure the rate with many agents is held against.
//   remote-register            the plug-in's Register and UnRegister through the remote agent, every agent call
//                              over the TLS control channel, with the store on the state folder's disk.
//   wake-latency               INVITE sent to the first magic packet received, over many hosts.
// Options: --state DIR (the state folder's parent; default /dev/shm when there, else /tmp), --seconds S (each INVITE
// step), --max-rate R.
#include "agent/remote/RemoteNetAgent.h"
#include "agentd/Backend.h"
#include "agentd/Daemon.h"
#include "agentd/Identity.h"
#include "agentd/Store.h"
#include "platform/Bstr.h"
#include "com/ComObject.h"
#include "plugin/VellPluginImpl.h"
#include "tests/support/BusyDocument.h"
#include "tests/support/FakeContext.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace Agentd;

// Gives fractional seconds, so 250 ms comes out as 0.25; the pacing in InviteStep needs the
// fraction, and whole seconds would truncate it away.
double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// Bytes the heap has handed out and not had back: what the live objects hold, apart from the allocator's slack.
long HeapInUseKb()
{
    // mallinfo2 has size_t fields where the older mallinfo has int, so heaps over 2 GB do not
    // wrap. uordblks covers blocks in use inside the arenas and hblkhd those that were mapped one
    // by one; both are needed to count large buffers.
    struct mallinfo2 info = mallinfo2();
    return static_cast<long>((info.uordblks + info.hblkhd) / 1024);
}

// Reads the kernel's own figure for this process, which is already in kB. The registrar, the wake
// sink and the daemon share the process, so callers work with differences between two readings and
// not with one reading. Gives -1 when no VmRSS line is found.
long ResidentKb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// Binds to port 0 on loopback, so the kernel picks a free port, which getsockname then reads back
// into port. The large default buffers (8 << 20 is 8 MiB, subject to the kernel's limit) keep
// bursts from being dropped at the socket and counted as loss. The caller owns the descriptor and
// closes it.
int UdpSocket(uint16_t& port, int bufferBytes = 8 << 20)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof(bufferBytes));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof(bufferBytes));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

// Port 0 is meaningful here as well: CRig passes it for the control address so that a free port is
// chosen at bind.
sockaddr_in Loopback(uint16_t port)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return to;
}

// A registrar that says yes: every REGISTER gets 200 OK with its Contact granted for an hour.
class CRegistrar {
public:
    // The socket is open and m_port set before the thread starts, because Run uses m_fd at once
    // and callers read Port as soon as the constructor returns.
    CRegistrar()
    {
        m_fd = UdpSocket(m_port);
        m_thread = std::thread([this] { Run(); });
    }
    // The order matters: the flag ends Run within one poll timeout, about 100 ms, and the join
    // comes before the close so that the thread never polls a closed or reused descriptor.
    ~CRegistrar()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }
    uint16_t Port() const { return m_port; }
    // Counts responses, not hosts: a retransmitted or refreshed REGISTER adds one more, so the
    // figure can exceed the number of agents.
    uint64_t Answered() const { return m_answered; }

private:
    void Run()
    {
        std::vector<char> buffer(65536);
        while (!m_stop) {
            // The 100 ms timeout is there for m_stop; with an endless wait a quiet socket would
            // keep the destructor's join from returning.
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            sockaddr_in from{};
            socklen_t length = sizeof(from);
            ssize_t n = ::recvfrom(m_fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n <= 0)
                continue;
            std::string request(buffer.data(), static_cast<size_t>(n));
            if (request.compare(0, 9, "REGISTER ") != 0)
                continue;
            std::string response = "SIP/2.0 200 OK\r\n";
            // Starts just after the request line. The walk then takes one header line at a time
            // and ends at the empty line before the body, where end equals at.
            size_t at = request.find("\r\n") + 2;
            while (at < request.size()) {
                size_t end = request.find("\r\n", at);
                if (end == std::string::npos || end == at)
                    break;
                std::string line = request.substr(at, end - at);
                at = end + 2;
                // A case-sensitive prefix test on full header names, which is enough for the text
                // RegisterText produces; compact forms such as "v:" would not match.
                auto starts = [&](const char* name) { return line.compare(0, std::strlen(name), name) == 0; };
                if (starts("Via:") || starts("From:") || starts("Call-ID:") || starts("CSeq:"))
                    response += line + "\r\n";
                else if (starts("To:"))
                    response += line + (line.find(";tag=") == std::string::npos ? ";tag=r1" : "") + "\r\n";
                else if (starts("Contact:"))
                    response += line + ";expires=3600\r\n";
            }
            response += "Content-Length: 0\r\n\r\n";
            ::sendto(m_fd, response.data(), response.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
            ++m_answered;
        }
    }
    int m_fd = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_answered{0};
    // Started in the constructor's body, after every other member has been initialised, since Run
    // reads them from the new thread.
    std::thread m_thread;
};

// Drains the magic packets, noting when the first for each MAC arrived.
class CWakeSink {
public:
    // Same life cycle as CRegistrar: socket first, then thread; on the way out flag, join, close.
    CWakeSink()
    {
        m_fd = UdpSocket(m_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~CWakeSink()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }
    uint16_t Port() const { return m_port; }
    uint64_t Packets() const { return m_packets; }
    // Returns false and leaves at untouched until a packet for mac has been seen. The key must be
    // spelled as MacText spells it, which HostMac ensures. The lock is needed because Run inserts
    // into the map from its own thread.
    bool FirstArrival(const std::string& mac, Clock::time_point& at)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        auto it = m_first.find(mac);
        if (it == m_first.end())
            return false;
        at = it->second;
        return true;
    }

private:
    void Run()
    {
        uint8_t buffer[2048];
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            ssize_t n = ::recv(m_fd, buffer, sizeof(buffer), 0);
            // Taken right after the receive, before the lock and the text conversion, so that
            // neither adds to the measured latency.
            Clock::time_point now = Clock::now();
            // A magic packet is six 0xFF bytes followed by the MAC sixteen times: 6 + 16 * 6 =
            // 102. Only the length is checked; other datagrams are not counted.
            if (n != 102)
                continue;
            ++m_packets;
            CMac mac;
            // Skips the six leading bytes and takes the first of the sixteen copies.
            std::memcpy(mac.data(), buffer + 6, 6);
            std::lock_guard<std::mutex> guard(m_lock);
            // emplace leaves an existing entry alone, so repeated packets for one host do not move
            // its first arrival time.
            m_first.emplace(MacText(mac), now);
        }
    }
    int m_fd = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_packets{0};
    std::mutex m_lock;
    std::map<std::string, Clock::time_point> m_first;
    std::thread m_thread;
};

// Puts the index big-endian into the last four bytes, so each host of a run has its own MAC: i =
// 258 gives 02 00 00 00 01 02. The leading 0x02 marks a locally administered unicast address. CRig
// stores this text in the host record and WakeLatency looks arrivals up by it, so both must go
// through here.
std::string HostMac(size_t i)
{
    CMac mac{0x02, 0x00, static_cast<uint8_t>(i >> 24), static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
             static_cast<uint8_t>(i)};
    return MacText(mac);
}

// The plug-in's REGISTER text (ports 0 and an empty address, which the agent fills in), one Call-ID per host.
std::string RegisterText(size_t i, uint16_t registrarPort)
{
    // The index goes in as decimal in the user names and the Call-ID, as hex in the branch, and as
    // i + 1 in hex in the From tag, so host 9 has user u9, branch part 9 and tag a. The user name
    // must stay equal to the one SetUpHost puts in the credential and the INVITEs address.
    char text[1024];
    int n = std::snprintf(text, sizeof(text),
                          "REGISTER sip:127.0.0.1:%u SIP/2.0\r\n"
                          "Via: SIP/2.0/UDP :0;branch=z9hG4bK-d87543-%zx-1--d87543-;rport\r\n"
                          "Max-Forwards: 70\r\n"
                          "Contact: <sip:u%zu@:0;transport=UDP;line=1>\r\n"
                          "To: <sip:u%zu@127.0.0.1>\r\n"
                          "From: <sip:u%zu@127.0.0.1>;tag=%zx\r\n"
                          "Call-ID: bench-%zu-e109046ca30a2a13\r\n"
                          "CSeq: 2 REGISTER\r\n"
                          "Expires: 3600\r\n"
                          "Allow: INVITE, NOTIFY\r\n"
                          "User-Agent: Varno(R) Lumetra Vell Plugin Agent\r\n"
                          "Content-Length: 0\r\n"
                          "\r\n",
                          registrarPort, i, i, i, i, i + 1, i);
    return std::string(text, static_cast<size_t>(n));
}

// Settings shared by all modes. main fills them in from the command line; stateParent has no
// default here and is set before any option is read.
struct CBench {
    std::string stateParent;
    double stepSeconds = 1.0;
    // Upper bound of the offered INVITE rate, per second over all senders together.
    unsigned maxRate = 256000;
};

// A daemon over the shared engine, its state in a fresh folder, with N paired hosts.
class CRig {
public:
    // Builds from the bottom up: identity, store, paired hosts, engine, daemon. The hosts are in
    // the store before the daemon starts, and the two memory readings bracket the engine and
    // daemon. A failing step ends the process, so a constructed rig has a running daemon.
    CRig(const CBench& bench, size_t hosts, uint16_t wakePort, unsigned sipThreads = 1)
    {
        char dir[512];
        std::snprintf(dir, sizeof(dir), "%s/vell-agentd-bench.XXXXXX", bench.stateParent.c_str());
        // mkdtemp replaces the X's in dir in place, so each run gets a folder of its own under the
        // chosen parent.
        m_dir = ::mkdtemp(dir) ? dir : "";
        m_state = m_dir + "/state";
        std::string fingerprint, error;
        // The short circuit keeps the order: the store is opened only once the identity has been
        // created in the state folder. Both report through the same error text.
        if (!CreateIdentity(m_state, fingerprint, error) || !(m_store = OpenSqliteStore(StorePath(m_state), error))) {
            std::fprintf(stderr, "bench: %s\n", error.c_str());
            std::exit(1);
        }
        for (size_t i = 0; i < hosts; ++i) {
            CHostRecord host;
            host.name = "host" + std::to_string(i);
            host.mac = HostMac(i);
            // Wake packets go to the sink's loopback port and not to a broadcast address, so
            // nothing leaves the machine and every packet can be timed.
            host.wake = "127.0.0.1:" + std::to_string(wakePort);
            // Only the hash goes into the host record. SetUpHost and RemoteRegister present the
            // plain token again, so they have to build the same "token-N" text.
            std::string token = "token-" + std::to_string(i);
            host.tokenHash = TokenHash(token.data(), token.size());
            if (!m_store->AddHost(host, error)) {
                std::fprintf(stderr, "bench: %s\n", error.c_str());
                std::exit(1);
            }
        }
        // First baseline: the host records are written but neither engine nor daemon exists yet.
        // Growth from here includes both of them and the bound hosts.
        m_rssBeforeDaemon = ResidentKb();
        m_heapBeforeDaemon = HeapInUseKb();
        SoftAgent::COptions options;
        options.bindAddress = "127.0.0.1";
        options.answeringThreads = sipThreads;
        HRESULT hr = CreateEngineBackend(options, m_backend);
        if (FAILED(hr)) {
            std::fprintf(stderr, "bench: no engine: 0x%08x\n", static_cast<unsigned>(hr));
            std::exit(1);
        }
        CDaemonSettings settings;
        settings.stateDir = m_state;
        settings.control = Loopback(0);
        m_daemon.reset(new CDaemon(settings, *m_store, *m_backend, m_sender, m_log));
        if (!m_daemon->Start(error)) {
            std::fprintf(stderr, "bench: %s\n", error.c_str());
            std::exit(1);
        }
        // Second baseline: the daemon is up but no agent has been added. Growth from here is what
        // the agents cost.
        m_rssDaemon = ResidentKb();
        m_heapDaemon = HeapInUseKb();
    }
    // The daemon is stopped and freed first, because it was given references to the store and the
    // backend. The folder goes last, when the store on it has been closed.
    ~CRig()
    {
        m_daemon->Stop();
        m_daemon.reset();
        m_backend.reset();
        m_store.reset();
        std::string command = "rm -rf '" + m_dir + "'";
        // The result is tested only to consume it; a folder that stays behind does not change the
        // outcome of the run.
        if (std::system(command.c_str()) != 0) {
        }
    }

    // The plug-in's Register steps for host i, through the daemon's handles (stored as they go).
    bool SetUpHost(size_t i, uint16_t registrarPort)
    {
        // Authenticates just as a paired host would, and the agent is then built through the
        // handle set this returns. Any failing step gives false, and what was added before it
        // stays in place.
        std::string token = "token-" + std::to_string(i);
        std::shared_ptr<CHostAgents> host =
            m_daemon->Authenticate("host" + std::to_string(i), token.data(), token.size());
        if (!host)
            return false;
        CAgentRecord agent;
        agent.arg2 = 3;
        // The explicit length of 10 keeps the embedded zero bytes: this is "bench" as five
        // little-endian UTF-16 units. Built from a plain C string, it would end after the "b".
        agent.name = std::string("b\0e\0n\0c\0h\0", 10);
        CDocumentRecord document;
        document.text = BusyDocument::kText;
        document.startLineLength = BusyDocument::kStartLineLength;
        document.headerLength = BusyDocument::kHeaderLength;
        CGeneratorRecord generator;
        generator.address = "127.0.0.1";
        generator.port = registrarPort;
        generator.text = RegisterText(i, registrarPort);
        generator.retransmitInterval = 30;
        generator.mode = 1;
        generator.flag1 = 1;
        generator.flag2 = 1;
        generator.arg3 = 1;
        generator.natKeepaliveInterval = 30;
        generator.arg6 = 1;
        // User name and password are stored joined, with no separator, and the lengths tell where
        // to split. For host 42 the text is "u42s3cret": 3 for the user, 6 for the password, 9 in
        // total. Changing the password text means changing both sixes.
        CCredentialRecord credential;
        credential.credentialType = 1;
        credential.partCount = 2;
        std::string user = "u" + std::to_string(i);
        credential.userNameLength = static_cast<uint32_t>(user.size());
        credential.passwordLength = 6;
        credential.totalLength = credential.userNameLength + 6;
        std::string joined = user + "s3cret";
        credential.text.Assign(joined.data(), joined.size());
        // The order is needed: generator and credential name the agent by its handle, so
        // AddNetAgent has to come first. The || chain stops at the first failure, before a later
        // call can use a handle that was not given.
        if (FAILED(host->AddNetAgent(agent)) || FAILED(host->AddSipDocument(document)) ||
            FAILED(host->AddGenerator(agent.handle, generator)) || FAILED(host->AddCredential(agent.handle, credential)))
            return false;
        // Ties INVITE to the busy document added above, so it can be filled in only once that
        // document has its handle.
        CFilterRecord filter;
        filter.arg2 = 1;
        filter.document = document.handle;
        filter.action = 4;
        filter.method = "INVITE";
        // The start comes last, when registration text, credential and filter are all in place,
        // and only if the filter was accepted. It is the sixth stored call of the set-up.
        return SUCCEEDED(host->AddFilter(agent.handle, filter)) && SUCCEEDED(host->StartAgent(agent.handle, 1));
    }

    // Counts log lines and not distinct hosts: if the daemon logs the same agent's registration
    // twice, it counts twice.
    uint64_t Registered() const { return m_registered; }
    long RssBeforeDaemon() const { return m_rssBeforeDaemon; }
    long RssDaemon() const { return m_rssDaemon; }
    long HeapBeforeDaemon() const { return m_heapBeforeDaemon; }
    long HeapDaemon() const { return m_heapDaemon; }
    // Gives 0 until ReadSipPort has run, because strtoul finds no digits in the empty text.
    uint16_t SipPort() const
    {
        return static_cast<uint16_t>(std::strtoul(m_backendPort.c_str(), nullptr, 10));
    }
    void ReadSipPort()
    {
        std::string d = m_backend->Describe();
        m_backendPort = d.substr(d.rfind(':') + 1);
    }
    CDaemon& Daemon() { return *m_daemon; }
    const std::string& State() const { return m_state; }

private:
    std::string m_dir, m_state, m_backendPort;
    std::unique_ptr<IAgentStore> m_store;
    std::unique_ptr<IAgentBackend> m_backend;
    CUdpPacketSender m_sender;
    // Atomic because the log callback may count on one thread while the benchmark's waiting loop
    // reads on another.
    std::atomic<uint64_t> m_registered{0};
    // Registration is observed through the daemon's log text. If that wording changes, the count
    // stays at 0 and the waiting loops run to their deadlines.
    CLog m_log{[this](const std::string& line) {
        if (line.find(": registered for ") != std::string::npos)
            ++m_registered;
    }};
    // Declared after the store, backend, sender and log it is built over, so that member
    // destruction too would take it down before them.
    std::unique_ptr<CDaemon> m_daemon;
    long m_rssBeforeDaemon = 0, m_rssDaemon = 0, m_heapBeforeDaemon = 0, m_heapDaemon = 0;
};

// Paced INVITEs from several sockets to random registered contacts; every 486 is acknowledged.
struct CInviteStep {
    // sent counts datagrams the socket accepted, answered the 486 responses, and other every
    // different datagram received, provisional responses included.
    uint64_t sent = 0, answered = 0, other = 0;
};

// Runs one fixed rate for the given time. Each sender thread has its own socket and an equal share
// of the rate, and both sends and reads its answers; the atomics gather the totals.
CInviteStep InviteStep(uint16_t sipPort, size_t hosts, unsigned rate, double seconds, unsigned senders)
{
    std::atomic<uint64_t> sent{0}, answered{0}, other{0};
    std::vector<std::thread> threads;
    auto start = Clock::now();
    auto sendEnd = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    // Reading goes on for 600 ms after the last send, so answers still on their way are not taken
    // for loss.
    auto drainEnd = sendEnd + std::chrono::milliseconds(600);
    for (unsigned s = 0; s < senders; ++s)
        threads.emplace_back([&, s] {
            uint16_t port = 0;
            int fd = UdpSocket(port);
            sockaddr_in to = Loopback(sipPort);
            // For example, 8000/s over 4 senders is 2000/s for each.
            double perSecond = static_cast<double>(rate) / senders;
            uint64_t mine = 0;
            // A different start value for each thread, so that the senders do not walk through the
            // same targets in step. It depends on s alone, which makes the target sequence
            // repeatable.
            uint32_t seed = 0x9E3779B9u * (s + 1);
            char buffer[4096];
            for (;;) {
                auto now = Clock::now();
                if (now >= drainEnd)
                    break;
                if (now < sendEnd) {
                    // The amount due comes from the time elapsed since the start, not from
                    // counting sleeps, so a late wake-up is made good in the next pass. At 2000/s,
                    // 0.5 s in, 1000 are due.
                    uint64_t due = static_cast<uint64_t>(Seconds(now - start) * perSecond);
                    // At most 64 go out before the answers are read again; a longer catch-up would
                    // let the receive buffer fill. mine advances even when a send fails, so no
                    // branch or Call-ID is used twice.
                    for (unsigned burst = 0; mine < due && burst < 64; ++burst, ++mine) {
                        seed = seed * 1664525u + 1013904223u;
                        // The low bits of this kind of generator repeat with short periods, so
                        // they are shifted out before the modulo picks a host.
                        size_t target = hosts > 1 ? (seed >> 8) % hosts : 0;
                        // Thread number and running number together make branch and Call-ID unique
                        // within the step. A repeated branch would look like a retransmission of
                        // an earlier INVITE and not like a new call.
                        int n = std::snprintf(buffer, sizeof(buffer),
                                              "INVITE sip:u%zu@127.0.0.1:%u;transport=UDP;line=1 SIP/2.0\r\n"
                                              "Via: SIP/2.0/UDP 127.0.0.1:%u;branch=z9hG4bK-%u-%llu\r\n"
                                              "From: <sip:caller@vell.test>;tag=c%u\r\n"
                                              "To: <sip:u%zu@vell.test>\r\n"
                                              "Call-ID: inv-%u-%llu@bench\r\n"
                                              "CSeq: 1 INVITE\r\n"
                                              "Contact: <sip:caller@127.0.0.1:%u>\r\n"
                                              "Max-Forwards: 70\r\n"
                                              "Content-Length: 0\r\n\r\n",
                                              target, sipPort, port, s, static_cast<unsigned long long>(mine), s,
                                              target, s, static_cast<unsigned long long>(mine), port);
                        if (::sendto(fd, buffer, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&to),
                                     sizeof(to)) == n)
                            ++sent;
                    }
                }
                pollfd p{fd, POLLIN, 0};
                // The zero timeout takes everything already queued and then returns to sending
                // without waiting.
                while (::poll(&p, 1, 0) > 0) {
                    // One byte is held back for the terminator written below, which strncmp relies
                    // on.
                    ssize_t n = ::recv(fd, buffer, sizeof(buffer) - 1, 0);
                    if (n <= 0)
                        break;
                    buffer[n] = 0;
                    if (std::strncmp(buffer, "SIP/2.0 486 ", 12) != 0) {
                        ++other;
                        continue;
                    }
                    ++answered;
                    // The ACK for the 486: the INVITE's branch, Call-ID and From, the response's To.
                    std::string response(buffer, static_cast<size_t>(n));
                    // Returns the whole header line, name included and line end excluded, or an
                    // empty string if it is absent. Searching with the preceding line break makes
                    // the name match only at the start of a line.
                    auto header = [&](const char* name) {
                        size_t at = response.find(std::string("\r\n") + name);
                        if (at == std::string::npos)
                            return std::string();
                        size_t end = response.find("\r\n", at + 2);
                        return response.substr(at + 2, end - at - 2);
                    };
                    // Without an ACK, SIP has the answering side repeat its 486 over UDP, and each
                    // repeat would raise answered and add load.
                    std::string ack = "ACK sip:x@127.0.0.1:" + std::to_string(sipPort) + " SIP/2.0\r\n" +
                                      header("Via:") + "\r\n" + header("From:") + "\r\n" + header("To:") + "\r\n" +
                                      header("Call-ID:") + "\r\nCSeq: 1 ACK\r\nMax-Forwards: 70\r\n" +
                                      "Content-Length: 0\r\n\r\n";
                    ::sendto(fd, ack.data(), ack.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
                }
                // Short against the pacing: at 64000/s for one sender about 13 INVITEs fall due in
                // 200 microseconds, well under the burst limit of 64.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            ::close(fd);
        });
    // The threads hold references to the locals above, so all of them must end before the totals
    // are read and the function returns.
    for (std::thread& t : threads)
        t.join();
    return CInviteStep{sent.load(), answered.load(), other.load()};
}

// Raises the offered rate by a quarter each step until INVITEs go unanswered; the highest rate every INVITE was
// answered at.
unsigned InviteSweep(const CBench& bench, uint16_t sipPort, size_t hosts)
{
    // Stays 0 if the first step already loses, or if maxRate is below 8000 and no step runs.
    unsigned best = 0;
    // Integer arithmetic, rounding down: 8000, 10000, 12500, 15625, 19531 and so on. The limit
    // itself is offered only if the series happens to land on it.
    for (unsigned rate = 8000; rate <= bench.maxRate; rate = rate * 5 / 4) {
        CInviteStep step = InviteStep(sipPort, hosts, rate, bench.stepSeconds, 4);
        std::printf("  offered %7u/s: sent %llu, answered 486 %llu, other %llu%s\n", rate,
                    static_cast<unsigned long long>(step.sent), static_cast<unsigned long long>(step.answered),
                    static_cast<unsigned long long>(step.other), step.answered < step.sent ? "  (loss)" : "");
        std::fflush(stdout);
        // Any answer other than a 486 ends the sweep just as loss does, so best is a rate at which
        // the agents gave busy and nothing else.
        if (step.answered < step.sent || step.other > 0)
            break;
        best = rate;
        // A pause between steps, so that work left over from one rate does not weigh on the next.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return best;
}

int Registrations(const CBench& bench, size_t hosts, bool invites)
{
    // Registrar and sink come before the rig because it needs their ports, and they outlive it:
    // locals are destroyed in reverse, so the daemon stops while both still listen.
    CRegistrar registrar;
    CWakeSink wakes;
    CRig rig(bench, hosts, wakes.Port());
    rig.ReadSipPort();
    auto start = Clock::now();
    for (size_t i = 0; i < hosts; ++i)
        if (!rig.SetUpHost(i, registrar.Port())) {
            std::fprintf(stderr, "bench: host %zu could not be set up\n", i);
            return 1;
        }
    auto setUp = Clock::now();
    // The 120 s count from the last start, not the first, so a slow set-up of many hosts does not
    // use up the wait.
    auto deadline = setUp + std::chrono::seconds(120);
    while (rig.Registered() < hosts && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Read before the settling pause, so that second is not part of the reported time. The loop
    // above makes the value up to about 5 ms late.
    auto registered = Clock::now();
    // Settle: the register clients' first bursts are over.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    long rss = ResidentKb();
    long heap = HeapInUseKb();
    std::printf("hosts: %zu, registered: %llu (REGISTERs answered %llu)\n", hosts,
                static_cast<unsigned long long>(rig.Registered()), static_cast<unsigned long long>(registrar.Answered()));
    std::printf("set up (6 stored calls a host, state in %s): %.2f s, %.0f hosts/s\n", bench.stateParent.c_str(),
                Seconds(setUp - start), hosts / Seconds(setUp - start));
    std::printf("time from the first start until all registered: %.2f s (after the last start: %.2f s)\n",
                Seconds(registered - start), Seconds(registered - setUp));
    std::printf("resident: %ld KB before the daemon, %ld KB with %zu hosts bound, %ld KB registered\n",
                rig.RssBeforeDaemon(), rig.RssDaemon(), hosts, rss);
    // The two baselines separate the costs. With 10000 hosts, growth of 30000 KB since the daemon
    // came up prints as 3.00 KB for the agents alone; the second figure also carries engine,
    // daemon and bound hosts.
    std::printf("resident per registration: %.2f KB (agents alone), %.2f KB (hosts and agents)\n",
                static_cast<double>(rss - rig.RssDaemon()) / hosts,
                static_cast<double>(rss - rig.RssBeforeDaemon()) / hosts);
    std::printf("heap in use per registration: %.2f KB (agents alone), %.2f KB (hosts and agents)\n",
                static_cast<double>(heap - rig.HeapDaemon()) / hosts,
                static_cast<double>(heap - rig.HeapBeforeDaemon()) / hosts);
    std::fflush(stdout);
    // Checked after the printing, so an incomplete run still shows how far it got; the sweep is
    // skipped, since INVITEs to unregistered hosts would spoil its result.
    if (rig.Registered() < hosts)
        return 1;
    if (invites) {
        unsigned best = InviteSweep(bench, rig.SipPort(), hosts);
        std::printf("highest INVITE rate answered without loss, %zu agents: %u/s\n", hosts, best);
    }
    return 0;
}

struct CPercentiles {
    double p50, p99, max;
};
// v must not be empty: both the index arithmetic and back() need an element, so callers check
// first. It is taken by value, which leaves the caller's samples in their order.
CPercentiles Percentiles(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    // Picks the nearest sample without interpolating. With 50 samples, 0.5 * 49 + 0.5 gives index
    // 25, and 0.99 * 49 + 0.5 = 49.01 gives index 49, the largest; so for small runs p99 equals
    // max.
    auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * (v.size() - 1) + 0.5))]; };
    return CPercentiles{at(0.5), at(0.99), v.back()};
}

// Sends one INVITE at a time and waits for its packet before the next, so this is the latency of
// an idle daemon with many hosts and not of one under load.
int WakeLatency(const CBench& bench, size_t hosts)
{
    CRegistrar registrar;
    CWakeSink wakes;
    CRig rig(bench, hosts, wakes.Port());
    rig.ReadSipPort();
    for (size_t i = 0; i < hosts; ++i)
        if (!rig.SetUpHost(i, registrar.Port()))
            return 1;
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (rig.Registered() < hosts && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    uint16_t port = 0;
    int fd = UdpSocket(port);
    sockaddr_in to = Loopback(rig.SipPort());
    std::vector<double> latencies;
    // Each host is invited once only. The sink remembers just the first arrival for a MAC, so a
    // second INVITE to the same host would be measured against the old packet.
    for (size_t i = 0; i < hosts; ++i) {
        char invite[1024];
        int n = std::snprintf(invite, sizeof(invite),
                              "INVITE sip:u%zu@127.0.0.1:%u;transport=UDP;line=1 SIP/2.0\r\n"
                              "Via: SIP/2.0/UDP 127.0.0.1:%u;branch=z9hG4bK-wake-%zu\r\n"
                              "From: <sip:caller@vell.test>;tag=w%zu\r\nTo: <sip:u%zu@vell.test>\r\n"
                              "Call-ID: wake-%zu@bench\r\nCSeq: 1 INVITE\r\nMax-Forwards: 70\r\n"
                              "Content-Length: 0\r\n\r\n",
                              i, rig.SipPort(), port, i, i, i, i);
        // Taken before the send, so the cost of the send call is part of the latency.
        auto sent = Clock::now();
        ::sendto(fd, invite, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        Clock::time_point arrived;
        auto giveUp = sent + std::chrono::seconds(2);
        // The polling interval does not blur the result, because the arrival time is the one the
        // sink recorded. A host that stays silent costs 2 s.
        while (!wakes.FirstArrival(HostMac(i), arrived) && Clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        // Asked once more, so a packet that came in just as the time ran out still counts. Hosts
        // without one are left out of the percentiles and show only in the woken count.
        if (wakes.FirstArrival(HostMac(i), arrived))
            latencies.push_back(std::chrono::duration<double, std::milli>(arrived - sent).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::close(fd);
    if (latencies.empty())
        return 1;
    CPercentiles p = Percentiles(latencies);
    std::printf("INVITE to magic packet, %zu hosts, %zu woken: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", hosts,
                latencies.size(), p.p50, p.p99, p.max);
    // Succeeds only if every host was woken, even though the figures are printed either way.
    return latencies.size() == hosts ? 0 : 1;
}

// Goes the plug-in's whole way: Register and UnRegister on the plug-in, which has been given a
// remote agent connected to the rig's daemon over TLS. One host is enough, as the rounds run one
// after the other.
int RemoteRegister(const CBench& bench, unsigned rounds)
{
    CRegistrar registrar;
    CWakeSink wakes;
    CRig rig(bench, 1, wakes.Port());
    rig.ReadSipPort();
    std::string fingerprint, error;
    // The rig created the identity in this folder, so the pin handed to the TLS connector is that
    // of the daemon about to be reached.
    ReadFingerprint(rig.State(), fingerprint, error);
    uint8_t pin[Remote::kFingerprintSize];
    Remote::ParseFingerprint(fingerprint, pin);
    Remote::CRemoteOptions options;
    // Name and token must be those CRig stored for host 0; the 7 is the length of "token-0".
    options.hostName = "host0";
    CSecret token;
    token.Assign("token-0", 7);
    Remote::CRemoteNetAgent* agent = nullptr;
    // Connect runs only if Create succeeded, since agent is still null otherwise.
    if (FAILED(Remote::CRemoteNetAgent::Create(
            Remote::CreateTlsConnector("127.0.0.1", rig.Daemon().ControlPort(), pin), options, std::move(token),
            &agent)) ||
        FAILED(agent->Connect())) {
        std::fprintf(stderr, "bench: the remote agent cannot reach the daemon\n");
        return 1;
    }
    CFakeContext* context = new CFakeContext("bench-host");
    IPlugin* plugin = nullptr;
    IVell* vell = nullptr;
    Platform::CComObject<CVellPluginImpl>::CreateInstance(nullptr, IID_IPlugin, reinterpret_cast<void**>(&plugin));
    plugin->QueryInterface(IID_IVell, reinterpret_cast<void**>(&vell));
    plugin->Initialize(context);
    // Hands the plug-in the remote agent as its net agent. This has to precede the first Register,
    // or the calls would not go over the control channel.
    PluginRealm realm{REALM_NetAgent, static_cast<INetAgent*>(agent)};
    plugin->SetRealms(1, &realm);
    std::vector<double> registers, unregisters;
    int failures = 0;
    for (unsigned round = 0; round < rounds; ++round) {
        // The strings are made before t0, so their allocation is not timed.
        CBstr server(::SysAllocString(u"127.0.0.1"));
        CBstr user(::SysAllocString(u"u0"));
        CBstr password(::SysAllocString(u"s3cret"));
        CBstr uri(::SysAllocString(u"line=1"));
        auto t0 = Clock::now();
        HRESULT hr = vell->Register(server.Get(), registrar.Port(), ZUN_UDP, ZUN_USERNAME_PASSWORD, uri.Get(),
                                    user.Get(), password.Get(), nullptr);
        auto t1 = Clock::now();
        // A failed Register has nothing to undo, so the round ends here without an UnRegister and
        // gives no sample to either list.
        if (FAILED(hr)) {
            ++failures;
            continue;
        }
        registers.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        // Lies between the two timed spans and so counts in neither.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto t2 = Clock::now();
        hr = vell->UnRegister();
        auto t3 = Clock::now();
        if (FAILED(hr))
            ++failures;
        else
            unregisters.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
    }
    // The plug-in's two interfaces are released before the agent and the context it was given.
    vell->Release();
    plugin->Release();
    agent->Release();
    context->Release();
    // Percentiles needs at least one sample in each list.
    if (registers.empty() || unregisters.empty())
        return 1;
    CPercentiles r = Percentiles(registers), u = Percentiles(unregisters);
    std::printf("Register through the remote agent (store in %s), %zu rounds: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
                bench.stateParent.c_str(), registers.size(), r.p50, r.p99, r.max);
    std::printf("UnRegister (stop, polls until stopped, removals): p50 %.2f ms, p99 %.2f ms, max %.2f ms; failures %d\n",
                u.p50, u.p99, u.max, failures);
    return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv)
{
    CBench bench;
    struct stat info {};
    // /dev/shm is held in memory, so by default disk speed stays out of the store's times; --state
    // with a folder on a disk brings it in.
    bench.stateParent = ::stat("/dev/shm", &info) == 0 ? "/dev/shm" : "/tmp";
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "--version") {
        std::printf("AgentdLoad %s\n", VELL_VERSION_TEXT);
        return 0;
    }
    size_t hosts = 10000;
    unsigned rounds = 50;
    // Options come in pairs after the mode. A last name without a value is ignored, and an unknown
    // name is skipped together with its value.
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        // Clamped to 1 to 100000. Text that is not a number reads as 0 and becomes 1, so the
        // divisions by the host count never meet a zero.
        if (name == "--hosts")
            hosts = std::max<size_t>(1, std::min<size_t>(100000, std::strtoul(argv[i + 1], nullptr, 10)));
        else if (name == "--state")
            bench.stateParent = argv[i + 1];
        else if (name == "--seconds")
            bench.stepSeconds = std::max(0.2, std::min(10.0, std::strtod(argv[i + 1], nullptr)));
        else if (name == "--max-rate")
            bench.maxRate = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
        else if (name == "--rounds")
            rounds = std::max(1u, std::min(1000u, static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10))));
    }
    if (mode == "registrations")
        return Registrations(bench, hosts, true);
    // Capped at 1000, because the hosts are invited one by one and each silent one takes 2 s; the
    // default of 10000 therefore runs as 1000 here.
    if (mode == "wake-latency")
        return WakeLatency(bench, std::min<size_t>(hosts, 1000));
    if (mode == "remote-register")
        return RemoteRegister(bench, rounds);
    // An absent or unknown mode gives 2, apart from the 1 of a run that failed.
    std::fprintf(stderr,
                 "usage: AgentdLoad registrations|wake-latency|remote-register [--hosts N] [--state DIR] "
                 "[--seconds S] [--max-rate R] [--rounds N]\n");
    return 2;
}
