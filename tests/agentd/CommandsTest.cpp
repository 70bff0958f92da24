// vell-agentd's commands as an administrator meets them: what init and pair print and leave on disk, what hosts
// shows (as lines and as JSON), and a clear refusal of every argument they cannot use.
#include "agentd/Identity.h"
#include "agentd/Log.h"
#include "agentd/Store.h"
#include "tests/agentd/AgentdProcess.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <ifaddrs.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

namespace {

// Only the permission bits are returned. 0xFFFF lies outside 0 to 0777, so a path that cannot be
// examined never equals a real mode, and a test can also expect 0xFFFF to show that nothing was
// created.
unsigned Mode(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 0777) : 0xFFFF;
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// A file that cannot be opened reads as an empty string, so a caller may append one that need not
// exist, such as the store's -wal.
std::string FileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Every entry of a folder with its owner, mode and bytes: what a refusal must leave as it was.
std::map<std::string, std::string> Listing(const std::string& dir)
{
    // A folder that cannot be opened gives an empty map. Times are left out on purpose of the
    // comparison: two listings are equal when names, owners, modes and contents are.
    std::map<std::string, std::string> entries;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* entry = ::readdir(d)) {
            std::string name = entry->d_name, path = dir + "/" + name;
            struct stat info {};
            // The entry "." stays in, so a change to the folder's own mode or owner shows up too;
            // ".." is outside the state. lstat looks at a symbolic link itself, not at its target.
            if (name == ".." || ::lstat(path.c_str(), &info) != 0)
                continue;
            // The mode is the whole st_mode with the file type, so replacing a file by a link or
            // folder of the same name is noticed as well. Only regular files are read.
            entries[name] = std::to_string(info.st_uid) + " " + std::to_string(info.st_mode) + " " +
                            (S_ISREG(info.st_mode) ? FileBytes(path) : std::string());
        }
        ::closedir(d);
    }
    return entries;
}

bool WriteFile(const std::string& path, const std::string& bytes, mode_t mode = 0600)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    // open applies its mode only to a file it creates, and then less the umask: 0602 under umask
    // 022 would become 0600. fchmod sets the exact bits in both cases, which the tests of loose
    // modes depend on.
    bool ok = fd >= 0 && ::fchmod(fd, mode) == 0 &&
              ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    if (fd >= 0)
        ::close(fd);
    return ok;
}

bool ChownAll(const std::string& dir, uid_t user)
{
    bool ok = ::chown(dir.c_str(), user, user) == 0;
    // The folder itself was done above. The call stands before "&& ok" so that one failure does
    // not keep the remaining entries from being tried, while the result still stays false.
    for (const auto& entry : Listing(dir))
        if (entry.first != ".")
            ok = ::lchown((dir + "/" + entry.first).c_str(), user, user) == 0 && ok;
    return ok;
}

// vell-agentd run as another user (uid and gid the same, no supplementary groups), as RunAgentd runs it.
CCommandResult RunAgentdAs(uid_t user, const std::vector<std::string>& args)
{
    CCommandResult result;
    std::vector<std::string> all = {VELL_AGENTD_PATH};
    all.insert(all.end(), args.begin(), args.end());
    // execv wants writable char pointers and a null at the end. They point into the strings of
    // "all", which must therefore not be changed after this loop. It is all built before fork, so
    // the child only has to make system calls.
    std::vector<char*> argv;
    for (std::string& arg : all)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    int out[2];
    // Both ends close on exec, while the copies dup2 puts on 1 and 2 do not carry that flag. So
    // the program holds the pipe only as its stdout and stderr, and the parent reads end of file
    // once those are closed.
    if (::pipe2(out, O_CLOEXEC) != 0)
        return result;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        // The order matters: groups and gid need root's rights, which setuid gives up for good. If
        // a step fails the child ends with 127 and never runs the program with more rights than
        // asked for.
        if (::setgroups(0, nullptr) == 0 && ::setgid(user) == 0 && ::setuid(user) == 0)
            ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    // One deadline covers both reading the output and waiting for the exit, so the two together
    // take about 30 seconds at most.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Clamped at 0 because poll takes a negative timeout as no limit at all, which would turn a
    // passed deadline into an endless wait.
    auto left = [&] {
        return static_cast<int>(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                         deadline - std::chrono::steady_clock::now())
                                                         .count()));
    };
    char buffer[4096];
    pollfd readable{out[0], POLLIN, 0};
    // Ends at end of file, on an error or at the deadline. Reading goes on while the child runs,
    // since a child with more output than the pipe holds would otherwise block and never exit.
    while (pid > 0 && left() > 0 && ::poll(&readable, 1, left()) > 0) {
        ssize_t n = ::read(out[0], buffer, sizeof(buffer));
        if (n <= 0)
            break;
        result.output.append(buffer, static_cast<size_t>(n));
    }
    ::close(out[0]);
    if (pid < 0)
        return result;
    int status = 0;
    // End of file does not mean that the child has exited, so it is polled for every 10 ms;
    // WNOHANG gives 0 as long as it runs.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        // Past the deadline the child is killed and reaped, so no process is left behind. The
        // result keeps the output so far and the code it started with.
        if (left() == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return result;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // -100 marks an end by a signal; an exit status lies in 0 to 255 and cannot be mistaken for
    // it.
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -100;
    return result;
}

// The commands that open a state, each with what it needs to get as far as opening it.
std::vector<std::vector<std::string>> StateCommands(const std::string& state)
{
    // The arguments are good in themselves: the ports are 0, so none can be taken, carol-pc is a
    // new name for pair, and alice-pc is the host the callers paired beforehand for unpair. A
    // refusal can then only come from the state.
    return {{"serve", "--state", state, "--control", "127.0.0.1:0", "--sip", "127.0.0.1:0"},
            {"hosts", "--state", state},
            {"pair", "--state", state, "--host", "carol-pc", "--mac", "02:00:00:00:00:0c"},
            {"unpair", "--state", state, "--host", "alice-pc"}};
}

// Follows one state through init, two pairings, a repeated init, a repeated pair and an unpair.
// The steps share the state, so each expectation of hosts depends on those before it.
TEST(AgentdCommands, InitAndPairPrintWhatTheHostNeedsAndKeepOnlyTheTokensHash)
{
    CAgentdProcess daemon;
    ASSERT_TRUE(daemon.Init()) << daemon.Failure();  // checks "fingerprint: sha256:<64 hex>" and nothing else
    EXPECT_EQ(0700u, Mode(daemon.State()));
    for (const std::string& file : {Agentd::KeyPath(daemon.State()), Agentd::CertificatePath(daemon.State()),
                                    Agentd::StorePath(daemon.State())})
        EXPECT_EQ(0600u, Mode(file)) << file;
    // Read from the state on disk, independently of what init printed, to show that the
    // administrator is told the fingerprint of the identity really kept there.
    std::string fingerprint, error;
    ASSERT_TRUE(Agentd::ReadFingerprint(daemon.State(), fingerprint, error));
    EXPECT_EQ(fingerprint, daemon.Fingerprint());

    ASSERT_TRUE(daemon.Pair("alice-pc", "02:1a:2b:3c:4d:5e", "")) << daemon.Failure();  // host, token, fingerprint
    std::string firstToken = daemon.Token();
    ASSERT_TRUE(daemon.Pair("bob-pc", "02:00:00:00:00:0b", "127.0.0.1:40009")) << daemon.Failure();
    EXPECT_NE(firstToken, daemon.Token());
    // SQLite in write-ahead mode may still hold the latest commits in the -wal file, so a search
    // of the main file alone could miss a token. If there is no such file it adds nothing.
    std::string store = FileBytes(Agentd::StorePath(daemon.State())) +
                        FileBytes(Agentd::StorePath(daemon.State()) + "-wal");
    EXPECT_FALSE(Contains(store, firstToken)) << "only a hash of the token may be kept";
    EXPECT_FALSE(Contains(store, daemon.Token()));

    CCommandResult hosts = daemon.Hosts();
    EXPECT_EQ(0, hosts.code);
    // The first host was paired without --wake and gets the default broadcast address and port 9,
    // the second keeps its own. MAC addresses given in lower case are shown in upper case.
    EXPECT_EQ("host alice-pc mac 02:1A:2B:3C:4D:5E wake 255.255.255.255:9 agents 0 documents 0 last-wake never "
              "missed-calls 0\n"
              "host bob-pc mac 02:00:00:00:00:0B wake 127.0.0.1:40009 agents 0 documents 0 last-wake never "
              "missed-calls 0\n",
              hosts.output);

    // A second init keeps the identity clients pinned; a second pair of a name is refused.
    CCommandResult again = RunAgentd({"init", "--state", daemon.State()});
    // Code 1 means that the command was understood but could not be done; wrong arguments give 2.
    EXPECT_EQ(1, again.code);
    EXPECT_TRUE(Contains(again.output, "holds an identity already")) << again.output;
    // Read again from disk, since a refusal that had already replaced the key would still print
    // the right message.
    ASSERT_TRUE(Agentd::ReadFingerprint(daemon.State(), fingerprint, error));
    EXPECT_EQ(daemon.Fingerprint(), fingerprint);
    // The MAC differs from the first pairing's, so the name alone is what collides.
    CCommandResult twice = RunAgentd({"pair", "--state", daemon.State(), "--host", "alice-pc", "--mac",
                                      "02:00:00:00:00:01"});
    EXPECT_EQ(1, twice.code);
    EXPECT_TRUE(Contains(twice.output, "a host named alice-pc is paired already")) << twice.output;
    EXPECT_FALSE(Contains(twice.output, "token:"));

    CCommandResult unpair = RunAgentd({"unpair", "--state", daemon.State(), "--host", "alice-pc"});
    EXPECT_EQ(0, unpair.code) << unpair.output;
    hosts = daemon.Hosts();
    EXPECT_FALSE(Contains(hosts.output, "alice-pc")) << hosts.output;
    EXPECT_TRUE(Contains(hosts.output, "host bob-pc")) << hosts.output;
}

// Names come from the hosts (an agent's) or from whoever wrote the store: --json must give a document that parses
// back to the very same strings, whatever bytes they hold, and what is not text must come back as U+FFFD.
TEST(AgentdCommands, HostsAsJsonParseBackToTheHostsAndAgentsNamesExactly)
{
    CAgentdProcess daemon;
    ASSERT_TRUE(daemon.Init()) << daemon.Failure();
    ASSERT_TRUE(daemon.Pair("alice-pc", "02:1a:2b:3c:4d:5e", "")) << daemon.Failure();
    std::string error;
    // Declared outside the block because its handle is part of the expected JSON further down.
    Agentd::CAgentRecord agent;
    {
        // The store is opened directly, as pair would refuse such a host name. The block closes it
        // again before vell-agentd opens the same file.
        std::unique_ptr<Agentd::IAgentStore> store =
            Agentd::OpenSqliteStore(Agentd::StorePath(daemon.State()), error);
        ASSERT_TRUE(store) << error;
        Agentd::CHostRecord host;
        // The name mixes quotes, a backslash, control characters, DEL, a valid two-byte UTF-8
        // sequence (C3 A9) and the bytes FF, C0 and AF, none of which is valid where it stands.
        // Each of those three must come back as its own U+FFFD, so the expected text has three in
        // a row.
        host.name = "we\"ird\\pc\x01\x1f\n\t\x7f caf\xc3\xa9 \xff\xc0\xaf end";
        host.mac = "02:00:00:00:00:0C";
        host.wake = "127.0.0.1:9";
        host.tokenHash = std::string(32, 'h');
        ASSERT_TRUE(store->AddHost(host, error)) << error;
        // UTF-16LE: "q\<U+0001>, a pair for U+1F600, a lone high surrogate, then z.
        const uint16_t units[] = {'"', 'q', '\\', 0x0001, 0xD83D, 0xDE00, 0xD800, 'z'};
        // Low byte first: the quote becomes 22 00 and 0xD83D becomes 3D D8. The strings are built
        // from a list of two chars, so the zero bytes are kept and do not end the name.
        for (uint16_t unit : units)
            agent.name += std::string{static_cast<char>(unit & 0xFF), static_cast<char>(unit >> 8)};
        ASSERT_TRUE(store->AddAgent(host.id, agent));
        ASSERT_TRUE(store->SetStarted(agent.handle, true, 0));
        Agentd::CAgentActivity activity;
        activity.agent = agent.handle;
        // 1700000000 seconds after the epoch is 2023-11-14T22:13:20Z, the last_invite expected
        // below.
        activity.lastInvite = 1700000000;
        ASSERT_TRUE(store->SaveActivity({activity}, {}));
        // Two callers wait for the host.
        Agentd::CMissedCallRecord call;
        call.first = call.last = 1700000000;
        // Two callers with three attempts each: missed_calls must be 2, because it counts callers
        // and not the six attempts.
        call.attempts = 3;
        for (const char* uri : {"sip:bob@example.com", "sip:carol@example.com"}) {
            call.uri = uri;
            ASSERT_TRUE(store->SaveMissedCalls(host.id, {call}, {}));
        }
    }
    CCommandResult json = RunAgentd({"hosts", "--state", daemon.State(), "--json"});
    ASSERT_EQ(0, json.code) << json.output;
    // This is next to the state folder, not in it: it goes away with the test's own folder and
    // puts no foreign file into the state.
    std::string path = daemon.State() + "/../hosts.json";
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before the parser starts.
    std::ofstream(path, std::ios::binary) << json.output;
    // An independent JSON parser judges the document. The script loads it as strict UTF-8 and
    // prints it again in pure ASCII with sorted keys, so the comparison depends neither on the
    // order of the members nor on how the daemon chose to escape a character.
    CSippProcess parser;
    int code = -100;
    ASSERT_TRUE(parser.Start({"-c",
                              "import json, sys\n"
                              "print(json.dumps(json.load(open(sys.argv[1], encoding='utf-8')), ensure_ascii=True, "
                              "sort_keys=True))",
                              path},
                             "/usr/bin/python3"));
    ASSERT_TRUE(parser.Wait(20000, code));
    ASSERT_EQ(0, code) << parser.Log(true) << "\n" << json.output;
    EXPECT_EQ("{\"hosts\": [{\"agents\": [], \"documents\": 0, \"last_wake\": null, \"mac\": \"02:1A:2B:3C:4D:5E\", "
              "\"missed_calls\": 0, \"name\": \"alice-pc\", \"wake\": \"255.255.255.255:9\"}, "
              "{\"agents\": [{\"handle\": \"" + Agentd::HandleText(agent.handle) + "\", "
              "\"last_invite\": \"2023-11-14T22:13:20Z\", \"last_wake\": null, "
              "\"name\": \"\\\"q\\\\\\u0001\\ud83d\\ude00\\ufffdz\", \"registered_until\": null, "
              "\"state\": \"started\"}], \"documents\": 0, \"last_wake\": null, \"mac\": \"02:00:00:00:00:0C\", "
              "\"missed_calls\": 2, "
              "\"name\": \"we\\\"ird\\\\pc\\u0001\\u001f\\n\\t\\u007f caf\\u00e9 \\ufffd\\ufffd\\ufffd end\", "
              "\"wake\": \"127.0.0.1:9\"}]}\n",
              parser.Log(true));
    // The lines stay as they were: --json changes nothing else.
    CCommandResult lines = RunAgentd({"hosts", "--state", daemon.State()});
    EXPECT_EQ(0, lines.code);
    EXPECT_TRUE(Contains(lines.output, "host alice-pc mac 02:1A:2B:3C:4D:5E")) << lines.output;
    EXPECT_TRUE(Contains(lines.output, "last-wake never missed-calls 2\n")) << lines.output;
    // --json takes no value, yet repeating it is refused like any repeated option.
    CCommandResult twice = RunAgentd({"hosts", "--state", daemon.State(), "--json", "--json"});
    EXPECT_EQ(2, twice.code);
    EXPECT_TRUE(Contains(twice.output, "--json is given twice")) << twice.output;
}

// Each case runs one command line and looks for the exit code and a part of the message. Code 2
// stands for arguments that are wrong in themselves and comes with the usage text; code 1 is for
// good arguments that meet a state which is not there.
TEST(AgentdCommands, RefuseWhatTheyCannotUseWithAClearMessage)
{
    CAgentdProcess daemon;
    ASSERT_TRUE(daemon.Init()) << daemon.Failure();
    // A real, initialized state, so that a case with bad arguments cannot be refused for a missing
    // state instead. The cases "before init" add "-none" to get a path that does not exist.
    const std::string state = daemon.State();
    struct CCase {
        const char* name;
        std::vector<std::string> args;
        int code;
        const char* message;
    } cases[] = {
        {"no command", {}, 2, "a command is required"},
        {"unknown command", {"start"}, 2, "unknown command start"},
        {"init without state", {"init"}, 2, "--state is required"},
        {"unknown option", {"init", "--state", state, "--force", "1"}, 2, "unknown option --force"},
        {"option without value", {"hosts", "--state"}, 2, "--state needs a value"},
        {"option twice", {"hosts", "--state", state, "--state", state}, 2, "--state is given twice"},
        {"pair without MAC", {"pair", "--state", state, "--host", "a"}, 2, "--mac is required"},
        {"pair with a bad MAC", {"pair", "--state", state, "--host", "a", "--mac", "02:00:00:00:00"}, 2,
         "--mac takes a host's MAC address as AA:BB:CC:DD:EE:FF"},
        {"pair with a group MAC", {"pair", "--state", state, "--host", "a", "--mac", "FF:FF:FF:FF:FF:FF"}, 2,
         "not a group address"},
        {"pair with a bad name", {"pair", "--state", state, "--host", "a b", "--mac", "02:00:00:00:00:01"}, 2,
         "--host takes 1 to 64 letters"},
        {"pair with a bad wake address",
         {"pair", "--state", state, "--host", "a", "--mac", "02:00:00:00:00:01", "--wake", "broadcast:9"}, 2,
         "--wake takes an IPv4 address and a port"},
        {"pair with a wake port 0",
         {"pair", "--state", state, "--host", "a", "--mac", "02:00:00:00:00:01", "--wake", "10.0.0.255:0"}, 2,
         "--wake takes an IPv4 address and a port"},
        {"pair before init", {"pair", "--state", state + "-none", "--host", "a", "--mac", "02:00:00:00:00:01"}, 1,
         "run vell-agentd init --state"},
        {"hosts before init", {"hosts", "--state", state + "-none"}, 1, "run vell-agentd init --state"},
        {"serve without SIP address", {"serve", "--state", state, "--control", "127.0.0.1:0"}, 2, "--sip is required"},
        {"serve with a bad control address", {"serve", "--state", state, "--control", "localhost", "--sip", "127.0.0.1:0"},
         2, "--control takes an IPv4 address and a port"},
        {"serve with a bad idle time",
         {"serve", "--state", state, "--control", "127.0.0.1:0", "--sip", "127.0.0.1:0", "--idle-timeout", "soon"}, 2,
         "--idle-timeout takes 0.1 to 86400 seconds"},
        {"serve with no wake interval",
         {"serve", "--state", state, "--control", "127.0.0.1:0", "--sip", "127.0.0.1:0", "--wake-interval", "0"}, 2,
         "--wake-interval takes 1 to 3600 seconds"},
        {"serve with no connections",
         {"serve", "--state", state, "--control", "127.0.0.1:0", "--sip", "127.0.0.1:0", "--max-connections", "0"}, 2,
         "--max-connections takes 1 to 100000"},
        {"serve with no SIP threads",
         {"serve", "--state", state, "--control", "127.0.0.1:0", "--sip", "127.0.0.1:0", "--sip-threads", "x"}, 2,
         "--sip-threads takes 1 to 64"},
        {"serve before init", {"serve", "--state", state + "-none", "--control", "127.0.0.1:0", "--sip", "127.0.0.1:0"},
         1, "run vell-agentd init --state"},
    };
    // In these cases the refused value doubles as the case's name, so a failure's trace shows it.
    // The name is a bare pointer, which works because the values are string literals that outlive
    // the vector.
    std::vector<CCase> more;
    // What --advertise is given goes into every REGISTER: anything but an address or a plain name is refused.
    for (const char* advertise : {"", "sip.example.net:0", "sip.example.net:65536", "sip.example.net:", "sip example",
                                  "sip_1.example.net", "-sip.example.net", "sip-.example.net", "sip..example.net",
                                  "sip.example.net.", "1.2.3", "1.2.3.256", "[::1]:5060", "sip.example.net:5060;lr",
                                  "sip.example.net:50x", "sip.example.net:5060:1", "sip\r\nVia: x"})
        more.push_back({advertise, {"serve", "--state", state, "--control", "127.0.0.1:0", "--sip", "127.0.0.1:0",
                                    "--advertise", advertise},
                        2, "--advertise takes HOST[:PORT]: a dotted IPv4 address or a DNS name"});
    // 3601 is one past the upper bound. "15s" must not be read as 15 by stopping at the first
    // letter, and 99999999999 does not fit in 32 bits, so it must not wrap round into the range. 0
    // is missing here because it is allowed.
    for (const char* keepalive : {"", "-1", "3601", "1.5", "soon", "15s", "99999999999"})
        more.push_back({keepalive, {"serve", "--state", state, "--control", "127.0.0.1:0", "--sip", "127.0.0.1:0",
                                    "--keepalive", keepalive},
                        2, "--keepalive takes 0 to 3600 whole seconds"});
    // A lone port, a host name, a missing port, a port above 65535 and an IPv6 address: each is a
    // form that a more lenient parser might accept.
    for (const char* metrics : {"", "9470", "localhost:9470", "127.0.0.1", "127.0.0.1:65536", "[::1]:9470"})
        more.push_back({metrics, {"serve", "--state", state, "--control", "127.0.0.1:0", "--sip", "127.0.0.1:0",
                                  "--metrics", metrics},
                        2, "--metrics takes an IPv4 address and a port"});
    // 0 and 10001 lie directly outside the allowed 1 to 10000.
    for (const char* callers : {"0", "10001", "-1", "many", ""})
        more.push_back({callers, {"serve", "--state", state, "--control", "127.0.0.1:0", "--sip", "127.0.0.1:0",
                                  "--missed-calls", callers},
                        2, "--missed-calls takes 1 to 10000 callers kept per host"});
    // 0 and 366 lie directly outside the range, and 1.5 would be accepted if the fraction were
    // dropped.
    for (const char* days : {"0", "366", "1.5", "week"})
        more.push_back({days, {"serve", "--state", state, "--control", "127.0.0.1:0", "--sip", "127.0.0.1:0",
                               "--missed-call-days", days},
                        2, "--missed-call-days takes 1 to 365 whole days"});
    std::vector<CCase> all(std::begin(cases), std::end(cases));
    all.insert(all.end(), more.begin(), more.end());
    for (const CCase& c : all) {
        SCOPED_TRACE(c.name);
        CCommandResult result = RunAgentd(c.args);
        EXPECT_EQ(c.code, result.code) << result.output;
        EXPECT_TRUE(Contains(result.output, c.message)) << result.output;
        // The usage text is asked for only where the arguments were at fault.
        if (c.code == 2) {
            EXPECT_TRUE(Contains(result.output, "usage: vell-agentd")) << result.output;
        }
    }
    // Checked once after all the cases: 0xFFFF is what Mode gives for a path that does not exist,
    // so none of the commands run on "-none" made it.
    EXPECT_EQ(0xFFFFu, Mode(state + "-none")) << "a failed command must not create a state folder";
}

// A first daemon holds its ports while further ones are run on the same state. Each of those gets
// one taken address and port 0 for the others, so only the address under test can fail and the
// message must name that one.
TEST(AgentdCommands, ServeSaysWhichPortItCannotHave)
{
    CAgentdProcess daemon;
    ASSERT_TRUE(daemon.Init()) << daemon.Failure();
    ASSERT_TRUE(daemon.Start()) << daemon.Log();
    // A second daemon on the first one's ports: neither the SIP nor the control port can be had.
    const std::string taken = "127.0.0.1:" + std::to_string(daemon.SipPort());
    CCommandResult sip = RunAgentd({"serve", "--state", daemon.State(), "--control", "127.0.0.1:0", "--sip", taken});
    EXPECT_EQ(1, sip.code) << sip.output;
    EXPECT_TRUE(Contains(sip.output, "cannot serve SIP on " + taken + ": address in use: another program"))
        << sip.output;
    const std::string control = "127.0.0.1:" + std::to_string(daemon.ControlPort());
    CCommandResult busy =
        RunAgentd({"serve", "--state", daemon.State(), "--control", control, "--sip", "127.0.0.1:0"});
    EXPECT_EQ(1, busy.code) << busy.output;
    EXPECT_TRUE(Contains(busy.output, "cannot listen on " + control + ": address in use: another program"))
        << busy.output;
    // The metrics port is tried against the first daemon's control port, which is known to be in
    // use.
    CCommandResult metrics = RunAgentd({"serve", "--state", daemon.State(), "--control", "127.0.0.1:0", "--sip",
                                        "127.0.0.1:0", "--metrics", control});
    EXPECT_EQ(1, metrics.code) << metrics.output;
    EXPECT_TRUE(Contains(metrics.output, "cannot serve metrics on " + control + ": address in use: another program"))
        << metrics.output;
    // The failed starts used the running daemon's state, and it must still stop with exit code 0
    // after them.
    EXPECT_TRUE(daemon.Stop()) << daemon.Log();
}

// The first of the documentation addresses that no interface of this machine has.
std::string AddressNoInterfaceHas()
{
    // Collects the IPv4 addresses of all interfaces as text. An interface may have no address at
    // all, hence the null check before its family is read.
    std::vector<std::string> local;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        for (ifaddrs* i = list; i; i = i->ifa_next)
            if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET) {
                char text[INET_ADDRSTRLEN] = "";
                ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof(text));
                local.push_back(text);
            }
        ::freeifaddrs(list);
    }
    // One address from each of the three blocks reserved for documentation, which should not be in
    // use on a real network. A test network may have them all the same, so each is compared with
    // the local ones.
    for (const char* candidate : {"192.0.2.1", "198.51.100.1", "203.0.113.1"})
        if (std::find(local.begin(), local.end(), candidate) == local.end())
            return candidate;
    // Empty when all three are taken; the caller has to check for that.
    return std::string();
}

// An address not configured yet (the interface comes up later, or a typo) is named with what to do about it,
// before the daemon has set anything up, for either port.
TEST(AgentdCommands, ServeOnAnAddressNoInterfaceHasSaysSo)
{
    CAgentdProcess daemon;
    ASSERT_TRUE(daemon.Init()) << daemon.Failure();
    const std::string absent = AddressNoInterfaceHas();
    ASSERT_FALSE(absent.empty());
    // Each case puts the absent address on one port and loopback on the other. The advice in the
    // message must repeat the port that was asked for: 5060 for SIP, 5070 for control.
    struct CCase {
        const char* name;
        std::string control, sip, message;
    } cases[] = {
        {"SIP", "127.0.0.1:0", absent + ":5060",
         "cannot serve SIP on " + absent + ":5060: address not available: no interface of this machine has " +
             absent + " (yet); configure it first, or serve on 0.0.0.0:5060"},
        {"control", absent + ":5070", "127.0.0.1:0",
         "cannot listen on " + absent + ":5070: address not available: no interface of this machine has " + absent +
             " (yet); configure it first, or serve on 0.0.0.0:5070"},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.name);
        CCommandResult result = RunAgentd({"serve", "--state", daemon.State(), "--control", c.control, "--sip", c.sip});
        EXPECT_EQ(1, result.code) << result.output;
        EXPECT_TRUE(Contains(result.output, c.message)) << result.output;
        // The reason must be put in words and not as a raw error code.
        EXPECT_FALSE(Contains(result.output, "error 0x")) << result.output;
        // A serve that starts normally logs a line with "backend:", so its absence shows that the
        // addresses were checked first.
        EXPECT_FALSE(Contains(result.output, "backend:")) << "nothing is set up before the addresses are known good";
    }
}

// The contact, keep-alive and missed-call settings serve was given are the ones it runs with, and it says so.
TEST(AgentdCommands, ServeTakesItsContactKeepaliveAndMissedCallSettings)
{
    // Each case checks one line of the log, so the empty argument list comes twice: once for the
    // default contact and keep-alive, once for the default missed-call bounds. With --keepalive 0
    // the daemon sets no limit of its own and leaves the interval to the hosts.
    struct CCase {
        std::vector<std::string> extra;
        const char* line;
    } cases[] = {
        {{}, "sip: contact this machine's address toward each registrar, NAT keep-alives at most 15 s apart"},
        {{"--advertise", "sip-1.Example.net:5080", "--keepalive", "0"},
         "sip: contact sip-1.Example.net:5080, NAT keep-alives as each host sets them"},
        {{"--advertise", "203.0.113.7", "--keepalive", "25"},
         "sip: contact 203.0.113.7, NAT keep-alives at most 25 s apart"},
        {{}, "missed calls: up to 100 callers kept per host, each for 7 days after its last call"},
        {{"--missed-calls", "5", "--missed-call-days", "30"},
         "missed calls: up to 5 callers kept per host, each for 30 days after its last call"},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.line);
        // A fresh state and daemon for each case, so no setting can carry over from the case
        // before.
        CAgentdProcess daemon;
        ASSERT_TRUE(daemon.Init()) << daemon.Failure();
        // Start returns once the control port listens. The line under test may come before or
        // after that, and WaitLog finds it either way.
        ASSERT_TRUE(daemon.Start(c.extra)) << daemon.Log();
        EXPECT_TRUE(daemon.WaitLog(c.line, 5000)) << daemon.Log();
        EXPECT_TRUE(daemon.Stop()) << daemon.Log();
    }
}

// The bounds of the missed calls are named with their defaults in serve --help.
TEST(AgentdCommands, ServeHelpNamesTheBoundsOfTheMissedCalls)
{
    // --help works without the options serve otherwise requires and exits with 0, so asking for
    // help is not treated as an error.
    CCommandResult help = RunAgentd({"serve", "--help"});
    EXPECT_EQ(0, help.code) << help.output;
    for (const char* text : {"[--missed-calls N] [--missed-call-days DAYS]", "100 by default, for 7 days"})
        EXPECT_TRUE(Contains(help.output, text)) << text << "\n" << help.output;
}

// Both signals must lead to the same orderly end: exit code 0, which Stop and Interrupt check, a
// line naming the signal, and a last line "stopped".
TEST(AgentdCommands, ServeStopsCleanlyOnSigtermAndSigint)
{
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        CAgentdProcess daemon;
        ASSERT_TRUE(daemon.Init()) << daemon.Failure();
        ASSERT_TRUE(daemon.Start()) << daemon.Log();
        // The address in the log must carry the port that was really given to serve.
        EXPECT_TRUE(daemon.WaitLog("backend: one engine for every host, SIP over UDP and TCP on 127.0.0.1:" +
                                       std::to_string(daemon.SipPort()),
                                   1000))
            << daemon.Log();
        // The log shows the same fingerprint as init, so an administrator can compare it with what
        // a host has pinned.
        EXPECT_TRUE(daemon.WaitLog(daemon.Fingerprint(), 1000)) << daemon.Log();
        if (signal == SIGTERM) {
            EXPECT_TRUE(daemon.Stop()) << daemon.Log();
        } else {
            EXPECT_TRUE(daemon.Interrupt()) << daemon.Log();
        }
        EXPECT_TRUE(daemon.WaitLog(signal == SIGTERM ? "stopping on SIGTERM" : "stopping on SIGINT", 5000))
            << daemon.Log();
        // The line breaks on both sides make this match the whole line, not a word inside another
        // message.
        EXPECT_TRUE(daemon.WaitLog("\nstopped\n", 5000)) << daemon.Log();
    }
}

// A state that lost its store, holds one that is not ours, or that others could read or change is refused by
// every command that opens it, with the file and what to do; nothing is made in place of what is missing, so no
// pairing goes without a word, and nothing is loosened or tightened behind the administrator's back.
TEST(AgentdCommands, RefuseAStateThatIsLostLooseOrNotTheirs)
{
    // The start of the advice shared by several messages. The lambdas that use it capture it by
    // reference, which holds because they run only within this test.
    const std::string restoreOrInit = "restore it from a backup, or move ";
    struct CCase {
        const char* name;
        // Damages the state in one way and returns whether that worked; a false stops the test,
        // since the refusal would otherwise be judged on a healthy state.
        std::function<bool(const std::string&)> spoil;
        // A function and not a string, because the state's path is known only after Init has run
        // for the case.
        std::function<std::string(const std::string&)> message;
        bool needsRoot;
    } cases[] = {
        {"a database missing next to the key",
         [](const std::string& s) { return ::unlink(Agentd::StorePath(s).c_str()) == 0; },
         [&](const std::string& s) {
             // This message is checked in full, with the path in each place; most cases with the
             // same ending check only its beginning.
             return Agentd::StorePath(s) + " is missing next to " + Agentd::KeyPath(s) + ": it holds the paired " +
                    "hosts, so nothing is made in its place: " + restoreOrInit + s +
                    " away and run vell-agentd init --state " + s + " to start over";
         },
         false},
        {"a zero-byte database", [](const std::string& s) { return WriteFile(Agentd::StorePath(s), ""); },
         [&](const std::string& s) { return Agentd::StorePath(s) + " is empty (0 bytes): it holds the paired hosts"; },
         false},
        {"a database that is not SQLite",
         [](const std::string& s) { return WriteFile(Agentd::StorePath(s), std::string(8192, '\x5a')); },
         [&](const std::string& s) {
             // 8192 equal bytes lack the header that every SQLite file starts with. The file is
             // not empty, so it must be told apart from the zero-byte case above.
             return Agentd::StorePath(s) + " is not an SQLite database: it holds the paired hosts, so nothing is " +
                    "made in its place: " + restoreOrInit + s;
         },
         false},
        {"an SQLite database without our tables",
         [](const std::string& s) {
             // The file is first made empty by WriteFile with mode 0600, and SQLite takes an empty
             // file as a new database. Left to create it, SQLite would use the umask, and the
             // daemon might then complain about the mode and not about the missing table.
             std::string path = Agentd::StorePath(s);
             sqlite3* db = nullptr;
             bool ok = ::unlink(path.c_str()) == 0 && WriteFile(path, "") && sqlite3_open(path.c_str(), &db) == 0 &&
                       sqlite3_exec(db, "CREATE TABLE notes(text)", nullptr, nullptr, nullptr) == SQLITE_OK;
             sqlite3_close(db);
             return ok;
         },
         [&](const std::string& s) {
             return Agentd::StorePath(s) + " is not a vell-agentd store (it has no table meta): " +
                    "it holds the paired hosts, so nothing is made in its place: " + restoreOrInit + s;
         },
         false},
        {"a store of a newer schema",
         [](const std::string& s) {
             sqlite3* db = nullptr;
             // One above whatever this build knows, so the case stays valid when the schema moves
             // on. user_version is a number SQLite stores in the file for the application's use.
             std::string sql = "PRAGMA user_version = " + std::to_string(Agentd::SqliteStoreSchemaVersion() + 1);
             bool ok = sqlite3_open(Agentd::StorePath(s).c_str(), &db) == SQLITE_OK &&
                       sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
             sqlite3_close(db);
             return ok;
         },
         [](const std::string& s) {
             // The line break at the end is part of the check: nothing may follow, in particular
             // not the advice to start over with init, since the store itself is good.
             return Agentd::StorePath(s) + " has schema " + std::to_string(Agentd::SqliteStoreSchemaVersion() + 1) +
                    ", this vell-agentd reads up to " + std::to_string(Agentd::SqliteStoreSchemaVersion()) +
                    ": install a newer vell-agentd, or restore a backup of the store from before the upgrade\n";
         },
         false},
        {"a key missing next to the database",
         [](const std::string& s) { return ::unlink(Agentd::KeyPath(s).c_str()) == 0; },
         [&](const std::string& s) {
             return Agentd::KeyPath(s) + " is missing: the hosts pinned the certificate made with the key, so " +
                    "nothing is made in its place: " + restoreOrInit + s;
         },
         false},
        {"a key of mode 0644", [](const std::string& s) { return ::chmod(Agentd::KeyPath(s).c_str(), 0644) == 0; },
         [](const std::string& s) {
             // The message must give both the mode found and the exact command that puts it right.
             return Agentd::KeyPath(s) + " has mode 0644, open to other users: run chmod 600 " + Agentd::KeyPath(s);
         },
         false},
        {"a folder of mode 0755", [](const std::string& s) { return ::chmod(s.c_str(), 0755) == 0; },
         [](const std::string& s) { return s + " has mode 0755, open to other users: run chmod 700 " + s; }, false},
        {"a folder others may enter", [](const std::string& s) { return ::chmod(s.c_str(), 0701) == 0; },
         [](const std::string& s) { return s + " has mode 0701, open to other users: run chmod 700 " + s; }, false},
        {"a database its group may read",
         [](const std::string& s) { return ::chmod(Agentd::StorePath(s).c_str(), 0640) == 0; },
         [](const std::string& s) {
             // A single read bit for the group is enough to be refused.
             return Agentd::StorePath(s) + " has mode 0640, open to other users: run chmod 600 " +
                    Agentd::StorePath(s);
         },
         false},
        {"a log others may write",
         [](const std::string& s) { return WriteFile(Agentd::StorePath(s) + "-wal", "", 0602); },
         [](const std::string& s) {
             // The -wal file holds store data as well, so its mode counts like the database's. The
             // case makes the file itself and so does not depend on SQLite having left one.
             return Agentd::StorePath(s) + "-wal has mode 0602, open to other users: run chmod 600 " +
                    Agentd::StorePath(s) + "-wal";
         },
         false},
        {"a key of another user",
         [](const std::string& s) { return ::chown(Agentd::KeyPath(s).c_str(), 65534, 0) == 0; },
         [](const std::string& s) {
             // The expected text names uid 0 as the one running, which is true only when the tests
             // themselves run as root.
             return Agentd::KeyPath(s) + " belongs to uid 65534, but vell-agentd runs as uid 0: run as the " +
                    "service's user, or fix the owner";
         },
         true},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) {
            // Only this case is passed over. GTEST_SKIP would leave the whole test, with any case
            // that came after it.
            std::printf("skipped \"%s\": only root can give a file to another user\n", c.name);
            continue;
        }
        CAgentdProcess daemon;
        ASSERT_TRUE(daemon.Init()) << daemon.Failure();
        // The pairing gives the store something to lose and gives unpair a host that exists.
        ASSERT_TRUE(daemon.Pair("alice-pc", "02:1a:2b:3c:4d:5e", "")) << daemon.Failure();
        const std::string state = daemon.State();
        ASSERT_TRUE(c.spoil(state));
        // Taken after the damage, so the comparison below sees only what the commands did.
        const std::map<std::string, std::string> before = Listing(state);
        // All four commands run on the same damaged state. As none may change it, each meets the
        // same damage, and a repair by one would show up in the comparison.
        for (const std::vector<std::string>& command : StateCommands(state)) {
            SCOPED_TRACE(command[0]);
            CCommandResult result = RunAgentd(command);
            EXPECT_EQ(1, result.code) << result.output;
            EXPECT_TRUE(Contains(result.output, c.message(state))) << result.output;
            EXPECT_FALSE(Contains(result.output, "token:")) << "a refused pair must not hand out a token";
            EXPECT_FALSE(Contains(result.output, "restored")) << "serve must stop before it sets anything up";
            EXPECT_TRUE(before == Listing(state)) << "nothing may be made, changed or removed in the state";
        }
    }
}

// Permission errors are told as what they are, never as a state that is not there: a user who cannot enter the
// service's folder, or an owner who took away its own rights. Run as nobody, which only root can do.
TEST(AgentdCommands, SayPermissionDeniedForWhatTheUserMayNotRead)
{
    // GTEST_SKIP returns from the test, so nothing below runs without root.
    if (::geteuid() != 0)
        GTEST_SKIP() << "running vell-agentd as another user needs root";
    const uid_t nobody = 65534;
    struct CCase {
        const char* name;
        bool owned;  // the state given to nobody first
        std::function<bool(const std::string&)> spoil;
        // Every other case must fail with this message under all four commands.
        std::function<std::string(const std::string&)> message;  // empty: the command must work
    } cases[] = {
        {"its own state", true, [](const std::string&) { return true; },
         [](const std::string&) { return std::string(); }},
        {"another user's folder", false, [](const std::string&) { return true; },
         [](const std::string& s) {
             // The state still belongs to root with mode 0700, so nobody cannot even look inside.
             // The message must say so and not claim that the key is missing.
             return "permission denied reading " + Agentd::KeyPath(s) + ": run as the service's user, or fix the "
                    "owner";
         }},
        {"a key its owner may not read", true,
         [](const std::string& s) { return ::chmod(Agentd::KeyPath(s).c_str(), 0) == 0; },
         [](const std::string& s) {
             // Mode 0 shuts out even the owner. Root would read the file regardless, which is why
             // the command has to run as another user.
             return "permission denied reading " + Agentd::KeyPath(s) + ": run as the service's user, or fix the "
                    "owner";
         }},
        {"a database its owner may not write", true,
         [](const std::string& s) { return ::chmod(Agentd::StorePath(s).c_str(), 0400) == 0; },
         [](const std::string& s) {
             // With mode 0400 the store could still be read, yet hosts is expected to be refused
             // like the others, with the error told as one of writing.
             return "permission denied writing " + Agentd::StorePath(s) + ": run as the service's user, or fix the "
                    "owner";
         }},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.name);
        CAgentdProcess daemon;
        ASSERT_TRUE(daemon.Init()) << daemon.Failure();
        ASSERT_TRUE(daemon.Pair("alice-pc", "02:1a:2b:3c:4d:5e", "")) << daemon.Failure();
        const std::string state = daemon.State();
        // nobody may pass through the test's own folder to the state's door, as through /var/lib.
        const std::string parent = state.substr(0, state.rfind('/'));
        // The folder comes from mkdtemp with mode 0700. 0711 lets others pass through to a path
        // they know but not list the folder, so what stops nobody is the state and not its parent.
        ASSERT_EQ(0, ::chmod(parent.c_str(), 0711));
        if (c.owned) {
            // Done before the damage, so that the owner is settled when the modes are changed.
            ASSERT_TRUE(ChownAll(state, nobody));
        }
        ASSERT_TRUE(c.spoil(state));
        // The listing is made as root, so it can read files whose mode shuts nobody out.
        const std::map<std::string, std::string> before = Listing(state);
        const std::string message = c.message(state);
        for (const std::vector<std::string>& command : StateCommands(state)) {
            // On a healthy state serve would keep running until the time limit, and pair and
            // unpair would change the state, so only hosts is run here.
            if (message.empty() && command[0] != "hosts")
                continue;  // the main path: reading its own state works
            SCOPED_TRACE(command[0]);
            CCommandResult result = RunAgentdAs(nobody, command);
            if (message.empty()) {
                EXPECT_EQ(0, result.code) << result.output;
                EXPECT_TRUE(Contains(result.output, "host alice-pc mac 02:1A:2B:3C:4D:5E")) << result.output;
                continue;
            }
            EXPECT_EQ(1, result.code) << result.output;
            EXPECT_TRUE(Contains(result.output, message)) << result.output;
            EXPECT_FALSE(Contains(result.output, "init")) << "the state is there; init would not help";
            // Being refused must leave owners, modes and contents as they were.
            EXPECT_TRUE(before == Listing(state));
        }
    }
}

}  // namespace
