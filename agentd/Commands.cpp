/*
 * Runs the command line: AgentdMain picks a handler by the first argument, and the handler checks
 * its options before it touches the state directory or a socket. Init makes the identity and the
 * store, which Pair, Unpair, Hosts and Serve then require through OpenStore. Pair and Unpair
 * change the hosts in the store and Hosts prints them, while Serve builds the backend, the daemon
 * and, if asked, the metrics server on top of it and waits for a signal. The result is 0 for
 * success, 1 for a failure and 2 for wrong usage.
 */
#include "agentd/Commands.h"

#include "agentd/Address.h"
#include "agentd/Backend.h"
#include "agentd/CommandOptions.h"
#include "agentd/Daemon.h"
#include "agentd/HostListing.h"
#include "agentd/Identity.h"
#include "agentd/Metrics.h"
#include "agentd/Store.h"
#include "agentd/Wake.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace Agentd {
namespace {

// Goes to stdout when help is asked for and to stderr after a usage error. The defaults quoted
// here are plain text, so a change to those in the daemon's settings has to be made here as well.
const char kUsage[] =
    "usage: vell-agentd init --state DIR\n"
    "       vell-agentd pair --state DIR --host NAME --mac AA:BB:CC:DD:EE:FF [--wake ADDRESS:PORT]\n"
    "       vell-agentd unpair --state DIR --host NAME\n"
    "       vell-agentd hosts --state DIR [--json]\n"
    "       vell-agentd serve --state DIR --control ADDRESS:PORT --sip ADDRESS:PORT [--idle-timeout SECONDS]\n"
    "                         [--wake-interval SECONDS] [--max-connections N] [--sip-threads N]\n"
    "                         [--advertise HOST[:PORT]] [--keepalive SECONDS] [--max-pending N]\n"
    "                         [--max-pending-per-address N] [--metrics ADDRESS:PORT]\n"
    "                         [--missed-calls N] [--missed-call-days DAYS]\n"
    "         (the callers kept per host while it sleeps: 100 by default, for 7 days)\n"
    "       vell-agentd --version\n";

// Used when pair gets no --wake. The limited broadcast reaches the local network without an ARP
// answer, which a sleeping host may not give; routers do not forward it, so a host on another
// network needs --wake.
const char kDefaultWake[] = "255.255.255.255:9";

// The cast to unsigned prints a failing, negative HRESULT as its eight hex digits, as in 80004005;
// the buffer has room for them and the final null.
std::string HexResult(HRESULT hr)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%08x", static_cast<unsigned>(hr));
    return text;
}

int Usage(const std::string& message)
{
    std::fprintf(stderr, "vell-agentd: %s\n%s", message.c_str(), kUsage);
    return 2;
}

int Fail(const std::string& message)
{
    std::fprintf(stderr, "vell-agentd: %s\n", message.c_str());
    return 1;
}

// Every command but init opens a state that is there already: what is lost, loose or someone else's is refused
// with what to do, and nothing is made in its place, so that no host's pairing goes without a word.
std::unique_ptr<IAgentStore> OpenStore(const std::string& state, std::string& error)
{
    if (!CheckState(state, error))
        return nullptr;
    // The value is not used here: reading it shows that the identity is still there before the
    // store is opened.
    std::string fingerprint;
    if (!ReadFingerprint(state, fingerprint, error))
        return nullptr;
    // ExistingOnly makes a missing store an error instead of a new, empty one. The test below
    // looks for phrases in the store's error text, so a change of wording there changes which
    // refusals get the advice on a lost store.
    std::unique_ptr<IAgentStore> store = OpenSqliteStore(StorePath(state), error, EStoreOpening::ExistingOnly);
    // A store of a newer schema is not lost: its refusal says what to do already.
    if (!store && error.find("permission denied") == std::string::npos &&
        error.find(" has schema ") == std::string::npos)
        error += ": " + LostStoreAdvice(state);
    return store;
}

int Init(int argc, char** argv)
{
    std::map<std::string, std::string> options;
    std::string error, state;
    if (!ParseOptions(argc, argv, 2, {"--state"}, options, error) || !Required(options, "--state", state, error))
        return Usage(error);
    std::string fingerprint;
    // The identity comes first: when it cannot be made, no store is opened and no fingerprint is
    // printed.
    if (!CreateIdentity(state, fingerprint, error))
        return Fail(error);
    // No ExistingOnly here, unlike OpenStore. The store is only opened to see that it can be, and
    // is closed again as the temporary pointer goes.
    if (!OpenSqliteStore(StorePath(state), error))
        return Fail(error);
    std::printf("fingerprint: %s\n", fingerprint.c_str());
    return 0;
}

// Checks and normalises the host's values, makes a token, stores the host with the token's hash
// and prints the token last. Each step that can fail comes before the printing, so a token that is
// shown belongs to a stored host.
int Pair(int argc, char** argv)
{
    std::map<std::string, std::string> options;
    std::string error, state;
    CHostRecord host;
    // The chain stops at the first failure, so error holds the complaint about that one option.
    if (!ParseOptions(argc, argv, 2, {"--state", "--host", "--mac", "--wake"}, options, error) ||
        !Required(options, "--state", state, error) || !Required(options, "--host", host.name, error) ||
        !Required(options, "--mac", host.mac, error))
        return Usage(error);
    if (!ValidHostName(host.name))
        return Usage("--host takes 1 to 64 letters, digits, '.', '-' or '_'");
    CMac mac{};
    if (!ParseMac(host.mac, mac))
        return Usage("--mac takes a host's MAC address as AA:BB:CC:DD:EE:FF (not a group address)");
    // The parsed address is written back as text, so that the store gets one spelling however it
    // was typed; the wake endpoint is treated likewise below.
    host.mac = MacText(mac);
    host.wake = options.count("--wake") ? options["--wake"] : kDefaultWake;
    sockaddr_in wake{};
    if (!ParseEndpoint(host.wake, wake))
        return Usage("--wake takes an IPv4 address and a port, as 192.168.1.255:9");
    host.wake = EndpointText(wake);

    std::unique_ptr<IAgentStore> store = OpenStore(state, error);
    std::string fingerprint;
    // The fingerprint is read before the host is added: a failure after AddHost would leave a host
    // whose token nobody has seen.
    if (!store || !ReadFingerprint(state, fingerprint, error))
        return Fail(error);
    CSecret token;
    if (!MakeToken(token))
        return Fail("no random numbers for the token");
    host.tokenHash = TokenHash(token.Data(), token.Length());
    // A hash of any other length counts as a failure and must not reach the store, since the hash
    // is all it keeps of the token.
    if (host.tokenHash.size() != 32)
        return Fail("cannot hash the token");
    if (!store->AddHost(host, error))
        return Fail(error);
    // The only time the token is seen: the store keeps its hash alone.
    std::printf("host: %s\n", host.name.c_str());
    std::printf("token: %s\n", token.Data());
    std::printf("%s\n", ("fingerprint: " + fingerprint).c_str());
    // stdout is buffered when it goes to a pipe or a file; the flush pushes the token out now.
    std::fflush(stdout);
    return 0;
}

int Unpair(int argc, char** argv)
{
    std::map<std::string, std::string> options;
    std::string error, state, name;
    if (!ParseOptions(argc, argv, 2, {"--state", "--host"}, options, error) ||
        !Required(options, "--state", state, error) || !Required(options, "--host", name, error))
        return Usage(error);
    std::unique_ptr<IAgentStore> store = OpenStore(state, error);
    // The name goes to RemoveHost as typed, without ValidHostName. The test of store comes first
    // because OpenStore may have returned null, with error already set.
    if (!store || !store->RemoveHost(name, error))
        return Fail(error);
    std::printf("removed host %s and its agents (a running daemon drops them at its next start)\n", name.c_str());
    return 0;
}

// Loads the hosts and the count of missed callers for each before it prints, so a store that
// cannot be read gives an error and no partial listing.
int Hosts(int argc, char** argv)
{
    // --json alone takes no value: it is taken out before the others are parsed.
    std::vector<char*> args(argv, argv + argc);
    size_t before = args.size();
    // The search starts after the program and command names, which are there because AgentdMain
    // requires argc of at least 2. For "vell-agentd hosts --json --state DIR", 5 arguments become
    // 4 and json is true; a second --json makes the difference 2, which is refused below. A --json
    // typed as the value of --state is taken out too, which leaves --state without one.
    args.erase(std::remove_if(args.begin() + 2, args.end(), [](const char* a) { return !std::strcmp(a, "--json"); }),
               args.end());
    bool json = args.size() < before;
    std::map<std::string, std::string> options;
    std::string error, state;
    if (before - args.size() > 1)
        return Usage("--json is given twice");
    if (!ParseOptions(static_cast<int>(args.size()), args.data(), 2, {"--state"}, options, error) ||
        !Required(options, "--state", state, error))
        return Usage(error);
    std::unique_ptr<IAgentStore> store = OpenStore(state, error);
    if (!store)
        return Fail(error);
    std::vector<CHostState> hosts;
    if (!store->Load(hosts))
        return Fail("cannot read the store: " + store->LastError());
    // The callers waiting for each host to fetch them.
    std::vector<size_t> missed;
    // One count is added per host, in the same order, so missed[i] belongs to hosts[i] in both
    // output forms.
    for (const CHostState& h : hosts) {
        std::vector<CMissedCallRecord> calls;
        if (!store->LoadMissedCalls(h.host.id, calls))
            return Fail("cannot read the store: " + store->LastError());
        missed.push_back(calls.size());
    }
    if (json) {
        std::fputs(HostsJson(hosts, missed).c_str(), stdout);
        return 0;
    }
    for (size_t i = 0; i < hosts.size(); ++i) {
        const CHostState& h = hosts[i];
        std::printf("host %s mac %s wake %s agents %zu documents %zu last-wake %s missed-calls %zu\n",
                    h.host.name.c_str(), h.host.mac.c_str(), h.host.wake.c_str(), h.agents.size(),
                    h.documents.size(), TimeText(h.host.lastWake).c_str(), missed[i]);
        // Each host's agents follow its own line and repeat its name, so an agent line can be read
        // without the one before it.
        for (const CAgentRecord& a : h.agents)
            std::printf("agent %s %s \"%s\" %s registered-until %s last-invite %s last-wake %s\n",
                        h.host.name.c_str(), HandleText(a.handle).c_str(), AgentName(a.name).c_str(),
                        a.started ? "started" : "stopped", TimeText(a.activity.registeredUntil).c_str(),
                        TimeText(a.activity.lastInvite).c_str(), TimeText(a.activity.lastWake).c_str());
    }
    return 0;
}

// Works in a fixed order: options, store, signal mask, port probes, engine, daemon, metrics
// server, then the wait for a signal. A failure at any step ends the command with a message, and
// what was started after the daemon is stopped before it.
int Serve(int argc, char** argv)
{
    std::map<std::string, std::string> options;
    std::string error, control, sip;
    CDaemonSettings settings;
    if (!ParseOptions(argc, argv, 2,
                      {"--state", "--control", "--sip", "--idle-timeout", "--wake-interval", "--max-connections",
                       "--sip-threads", "--advertise", "--keepalive", "--max-pending", "--max-pending-per-address",
                       "--metrics", "--missed-calls", "--missed-call-days"},
                      options, error) ||
        !Required(options, "--state", settings.stateDir, error) || !Required(options, "--control", control, error) ||
        !Required(options, "--sip", sip, error))
        return Usage(error);
    if (!ParseEndpoint(control, settings.control, true))
        return Usage("--control takes an IPv4 address and a port, as 127.0.0.1:5070");
    sockaddr_in sipAddress{};
    if (!ParseEndpoint(sip, sipAddress, true))
        return Usage("--sip takes an IPv4 address and a port, as 0.0.0.0:5060");
    // An option that is not given leaves the default in settings; ParseSeconds writes its result
    // only on success.
    if (options.count("--idle-timeout") && !ParseSeconds(options["--idle-timeout"], 0.1, 86400, settings.idleMs))
        return Usage("--idle-timeout takes 0.1 to 86400 seconds");
    if (options.count("--wake-interval") &&
        !ParseSeconds(options["--wake-interval"], 1, 3600, settings.wake.minIntervalMs))
        return Usage("--wake-interval takes 1 to 3600 seconds");
    if (options.count("--max-connections")) {
        char* end = nullptr;
        unsigned long n = std::strtoul(options["--max-connections"].c_str(), &end, 10);
        // The range also catches what strtoul lets through: an empty text gives 0, and "-1" gives
        // the largest unsigned long.
        if (!end || *end || n < 1 || n > 100000)
            return Usage("--max-connections takes 1 to 100000");
        settings.maxConnections = static_cast<unsigned>(n);
    }
    // ParseCount needs an unsigned long, so the default is copied out and the result copied back
    // below; without the option the same number returns.
    unsigned long pending = settings.controlLimits.pending;
    if (options.count("--max-pending") && !ParseCount(options["--max-pending"], 1, 100000, pending))
        return Usage("--max-pending takes 1 to 100000");
    unsigned long perAddress = settings.controlLimits.pendingPerAddress;
    if (options.count("--max-pending-per-address") &&
        !ParseCount(options["--max-pending-per-address"], 1, 100000, perAddress))
        return Usage("--max-pending-per-address takes 1 to 100000");
    settings.controlLimits.pending = static_cast<unsigned>(pending);
    settings.controlLimits.pendingPerAddress = static_cast<unsigned>(perAddress);
    unsigned sipThreads = 1;
    if (options.count("--sip-threads")) {
        char* end = nullptr;
        unsigned long n = std::strtoul(options["--sip-threads"].c_str(), &end, 10);
        if (!end || *end || n < 1 || n > 64)
            return Usage("--sip-threads takes 1 to 64");
        sipThreads = static_cast<unsigned>(n);
    }
    unsigned long missedCallers = settings.missedCalls.callers;
    if (options.count("--missed-calls") &&
        !ParseCount(options["--missed-calls"], 1, kMaxMissedCallers, missedCallers))
        return Usage("--missed-calls takes 1 to " + std::to_string(kMaxMissedCallers) + " callers kept per host");
    settings.missedCalls.callers = static_cast<unsigned>(missedCallers);
    // The setting is in seconds and the option in whole days: 604800 / 86400 gives 7, and the way
    // back gives 604800 again.
    unsigned long missedDays = static_cast<unsigned long>(settings.missedCalls.maxAgeSeconds / 86400);
    if (options.count("--missed-call-days") &&
        !ParseCount(options["--missed-call-days"], 1, kMaxMissedCallDays, missedDays))
        return Usage("--missed-call-days takes 1 to " + std::to_string(kMaxMissedCallDays) + " whole days");
    // Widened before the multiplication, so that the product does not depend on the size of
    // unsigned long.
    settings.missedCalls.maxAgeSeconds = static_cast<int64_t>(missedDays) * 86400;
    SoftAgent::COptions agentOptions;
    if (options.count("--advertise") &&
        !ParseAdvertise(options["--advertise"], agentOptions.advertiseHost, agentOptions.advertisePort))
        return Usage("--advertise takes HOST[:PORT]: a dotted IPv4 address or a DNS name (letters, digits, '-' and "
                     "'.'), and a port from 1 to 65535");
    // Below the 20 s after which many NATs forget a UDP mapping; the hosts' own keep-alives apply as well.
    unsigned long keepaliveSeconds = 15;
    if (options.count("--keepalive") && !ParseCount(options["--keepalive"], 0, 3600, keepaliveSeconds))
        return Usage("--keepalive takes 0 to 3600 whole seconds (0: only the hosts' own keep-alives)");
    // At most 3600 * 1000 = 3600000, which fits an unsigned. 0 stays 0 and selects the other log
    // line below.
    agentOptions.keepaliveMs = static_cast<unsigned>(keepaliveSeconds * 1000);
    sockaddr_in metricsAddress{};
    bool metrics = options.count("--metrics") != 0;
    if (metrics && !ParseEndpoint(options["--metrics"], metricsAddress, true))
        return Usage("--metrics takes an IPv4 address and a port, as 127.0.0.1:9470");

    std::unique_ptr<IAgentStore> store = OpenStore(settings.stateDir, error);
    if (!store)
        return Fail(error);

    // Signals are taken by this thread alone, with sigwait: every thread started from here on blocks them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // Must come before the first thread is started, since a thread inherits its creator's mask. A
    // signal that arrives during the start stays pending until sigwait takes it.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // What cannot be bound is said before anything is set up, in words that tell what to do: the engine and the
    // control server would only give a code, or fail after the other had started.
    std::string sipText = EndpointText(sipAddress);
    // SIP is served over UDP and TCP on the same port, so both kinds of socket have to be free.
    for (int type : {SOCK_DGRAM, SOCK_STREAM})
        if (int problem = ProbeBind(sipAddress, type))
            return Fail("cannot serve SIP on " + sipText + ": " + BindProblem(sipAddress, problem));
    if (int problem = ProbeBind(settings.control, SOCK_STREAM))
        return Fail("cannot listen on " + EndpointText(settings.control) + ": " +
                    BindProblem(settings.control, problem));
    // Without --metrics the value is 0, so nothing is probed and the branch is not taken.
    if (int problem = metrics ? ProbeBind(metricsAddress, SOCK_STREAM) : 0)
        return Fail("cannot serve metrics on " + EndpointText(metricsAddress) + ": " +
                    BindProblem(metricsAddress, problem));

    agentOptions.bindAddress = sipText.substr(0, sipText.rfind(':'));
    agentOptions.localPort = ntohs(sipAddress.sin_port);
    agentOptions.answeringThreads = sipThreads;
    // A sleep proxy registers itself as the contact, so that calls come to it and not to the sleeping host, and
    // finds the address its registrars see it at when it sits behind a NAT.
    agentOptions.advertiseOwnAddress = true;
    agentOptions.learnPublicAddress = true;
    std::unique_ptr<IAgentBackend> backend;
    // The probes have let go of the port by now, so another program may have taken it since; the
    // result still has to be checked.
    HRESULT hr = CreateEngineBackend(agentOptions, backend);
    if (FAILED(hr))
        return Fail("cannot serve SIP on " + sipText + ": error 0x" + HexResult(hr));
    CUdpPacketSender sender;
    CLog log;
    // The daemon is given this wrapper instead of the store, so that its writes and failed writes
    // are counted for the metrics.
    CCountingStore countingStore(*store);
    // What the daemon is given is declared above it and so destroyed after it; keep that order
    // when adding to these locals.
    CDaemon daemon(settings, countingStore, *backend, sender, log);
    if (!daemon.Start(error)) {
        daemon.Stop();
        return Fail(error);
    }
    std::unique_ptr<CMetricsServer> metricsServer;
    if (metrics) {
        // The callback holds references to daemon and countingStore, locals of this function, so
        // the server must be gone before either of them is. The figures are gathered anew at each
        // call.
        metricsServer.reset(new CMetricsServer(metricsAddress, [&daemon, &countingStore]() {
            CMetricFigures figures;
            daemon.Figures(figures);
            figures.storeWrites = countingStore.Writes();
            figures.storeWriteFailures = countingStore.Failures();
            return MetricsText(figures);
        }));
        if (!metricsServer->Start(error)) {
            daemon.Stop();
            return Fail(error);
        }
        sockaddr_in bound = metricsAddress;
        // The port comes from the running server and not from the option, since a bind to port 0
        // leaves the choice to the system.
        bound.sin_port = htons(metricsServer->Port());
        log.Line("metrics: serving http://%s/metrics", EndpointText(bound).c_str());
    }
    std::string contact = "this machine's address toward each registrar";
    // For the log only: the host alone when advertisePort is 0, otherwise host and port joined by
    // a colon.
    if (!agentOptions.advertiseHost.empty())
        contact = agentOptions.advertiseHost +
                  (agentOptions.advertisePort ? ":" + std::to_string(agentOptions.advertisePort) : std::string());
    if (agentOptions.keepaliveMs)
        log.Line("sip: contact %s, NAT keep-alives at most %lu s apart", contact.c_str(), keepaliveSeconds);
    else
        log.Line("sip: contact %s, NAT keep-alives as each host sets them", contact.c_str());
    log.Line("missed calls: up to %u callers kept per host, each for %lu days after its last call",
             settings.missedCalls.callers, missedDays);
    log.Line("serving; SIGTERM or SIGINT stops");
    int signal = 0;
    // Holds this thread until one of the two blocked signals arrives, or returns at once if one is
    // pending; the threads started above do the work meanwhile.
    sigwait(&stopSignals, &signal);
    log.Line("stopping on %s", signal == SIGTERM ? "SIGTERM" : "SIGINT");
    // The scraper's thread reads the daemon: it goes first.
    metricsServer.reset();
    daemon.Stop();
    log.Line("stopped");
    return 0;
}

}  // namespace

// Dispatches on argv[1] and returns the handler's result. The check of argc comes first because
// the handlers read their options from index 2 on.
int AgentdMain(int argc, char** argv)
{
    if (argc < 2)
        return Usage("a command is required");
    std::string command = argv[1];
    // "serve --help" and the like: the usage, which names every command's options and the defaults worth knowing.
    if (argc == 3 && (!std::strcmp(argv[2], "--help") || !std::strcmp(argv[2], "-h"))) {
        // The command is not looked at before this, so an unknown one followed by --help also
        // prints the usage and returns 0.
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (command == "init")
        return Init(argc, argv);
    if (command == "pair")
        return Pair(argc, argv);
    if (command == "unpair")
        return Unpair(argc, argv);
    if (command == "hosts")
        return Hosts(argc, argv);
    if (command == "serve")
        return Serve(argc, argv);
    if (command == "--version" || command == "version") {
        std::printf("vell-agentd %s\n", VELL_VERSION_TEXT);
        return 0;
    }
    if (command == "help" || command == "--help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    return Usage("unknown command " + command);
}

}  // namespace Agentd
