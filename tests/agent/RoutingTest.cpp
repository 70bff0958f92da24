// Which agent a Request-URI is for, without sockets: the comparison of a target with one contact, and the table
// that picks the one agent of an engine that a request names.
#include "agent/soft/Routing.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace SoftAgent;

namespace {

// Sets the parts directly, without the parser, so nothing is lower-cased or checked on the way:
// "Alice" and port 0, which stands for a URI that names no port, reach the comparison as written.
CSipUri Uri(const std::string& user, const std::string& host, USHORT port,
            std::vector<std::pair<std::string, std::string>> params = {})
{
    CSipUri uri;
    uri.user = user;
    uri.host = host;
    uri.port = port;
    uri.params = std::move(params);
    return uri;
}

// The contact as the engine completes the plug-in's text: our address and port, the transport and its parameter.
const CSipUri kContact = Uri("alice", "127.0.0.1", 5070, {{"transport", "udp"}, {"line", "1"}});

TEST(MatchContact, ComparesUserHostPortAndTheParametersBothCarry)
{
    struct {
        const char* name;
        CSipUri target;
        UriMatch expected;
    } cases[] = {
        {"the contact itself", kContact, UriMatch::Exact},
        {"without transport", Uri("alice", "127.0.0.1", 5070, {{"line", "1"}}), UriMatch::Exact},
        {"another transport", Uri("alice", "127.0.0.1", 5070, {{"transport", "tcp"}, {"line", "1"}}),
         UriMatch::Exact},
        {"no parameter", Uri("alice", "127.0.0.1", 5070), UriMatch::Weak},
        {"no port (it reached our only port)", Uri("alice", "127.0.0.1", 0, {{"line", "1"}}), UriMatch::Exact},
        {"no port, no parameter", Uri("alice", "127.0.0.1", 0), UriMatch::Weak},
        {"another line", Uri("alice", "127.0.0.1", 5070, {{"line", "2"}}), UriMatch::None},
        {"another port", Uri("alice", "127.0.0.1", 5071, {{"line", "1"}}), UriMatch::RewrittenExact},
        {"another host", Uri("alice", "127.0.0.2", 5070, {{"line", "1"}}), UriMatch::RewrittenExact},
        {"another host, no port", Uri("alice", "203.0.113.9", 0, {{"line", "1"}}), UriMatch::RewrittenExact},
        {"another host, no parameter", Uri("alice", "203.0.113.9", 40000), UriMatch::Rewritten},
        {"another host and line", Uri("alice", "203.0.113.9", 5070, {{"line", "2"}}), UriMatch::None},
        {"another user", Uri("bob", "127.0.0.1", 5070, {{"line", "1"}}), UriMatch::None},
        {"user in another case", Uri("Alice", "127.0.0.1", 5070, {{"line", "1"}}), UriMatch::None},
        {"no user", Uri("", "127.0.0.1", 5070, {{"line", "1"}}), UriMatch::None},
        {"a parameter the contact lacks", Uri("alice", "127.0.0.1", 5070, {{"line", "1"}, {"x", "y"}}),
         UriMatch::Exact},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, MatchContact(c.target, kContact));
    }
    // A contact without a port is at 5060.
    CSipUri portless = Uri("alice", "127.0.0.1", 0);
    EXPECT_EQ(UriMatch::Exact, MatchContact(Uri("alice", "127.0.0.1", 5060), portless));
    EXPECT_EQ(UriMatch::RewrittenExact, MatchContact(Uri("alice", "127.0.0.1", 5070), portless));
}

TEST(ContactTable, RefusesAContactNoRequestCouldTellFromAnother)
{
    CContactTable table;
    ASSERT_TRUE(table.Add(1, kContact));
    // Transport and parameter order make no other contact.
    EXPECT_FALSE(table.Add(2, Uri("alice", "127.0.0.1", 5070, {{"line", "1"}, {"transport", "tcp"}})));
    EXPECT_FALSE(table.Add(1, Uri("carol", "127.0.0.1", 5070)));  // the same id twice
    // Zero cannot be an id, because Find returns 0 when a request is for nobody.
    EXPECT_FALSE(table.Add(0, Uri("dave", "127.0.0.1", 5070)));
    // The refused attempt above left id 2 free, and line=2 is enough to set this contact apart
    // from kContact.
    EXPECT_TRUE(table.Add(2, Uri("alice", "127.0.0.1", 5070, {{"line", "2"}})));
    EXPECT_TRUE(table.Add(3, Uri("bob", "127.0.0.1", 5070, {{"line", "1"}})));
    EXPECT_EQ(3u, table.Size());
    // Until this removal kContact would clash with id 1; afterwards it can be added under a new
    // id.
    table.Remove(1, kContact);
    EXPECT_TRUE(table.Add(4, kContact));
}

// Read with the verdicts tested above: alice with line=2 is Exact for 2 and None for 1. Without a
// line she is Weak for both, which gives 0, while bob without a line is Weak for 3 alone and is
// found.
TEST(ContactTable, FindsTheOneAgentARequestNames)
{
    CContactTable table;
    ASSERT_TRUE(table.Add(1, kContact));
    ASSERT_TRUE(table.Add(2, Uri("alice", "127.0.0.1", 5070, {{"line", "2"}})));
    ASSERT_TRUE(table.Add(3, Uri("bob", "127.0.0.1", 5070, {{"line", "1"}})));
    // This contact has no parameters, so a request has none to leave out and finds 4 with or
    // without line=1.
    ASSERT_TRUE(table.Add(4, Uri("carol", "127.0.0.1", 5070)));
    struct {
        const char* name;
        CSipUri target;
        uint64_t expected;
    } cases[] = {
        {"alice line 1", Uri("alice", "127.0.0.1", 5070, {{"line", "1"}}), 1},
        {"alice line 2", Uri("alice", "127.0.0.1", 0, {{"line", "2"}}), 2},
        {"alice without a line: two fit alike, so nobody", Uri("alice", "127.0.0.1", 5070), 0},
        {"alice line 3", Uri("alice", "127.0.0.1", 5070, {{"line", "3"}}), 0},
        {"bob without a line: the only bob", Uri("bob", "127.0.0.1", 5070), 3},
        {"carol", Uri("carol", "127.0.0.1", 5070), 4},
        {"carol with a parameter her contact lacks", Uri("carol", "127.0.0.1", 5070, {{"line", "1"}}), 4},
        {"dave", Uri("dave", "127.0.0.1", 5070), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, table.Find(c.target));
    }
    // Once alice's line 2 has gone, a request without a line is for line 1, the only alice left.
    table.Remove(2, Uri("alice", "127.0.0.1", 5070, {{"line", "2"}}));
    EXPECT_EQ(1u, table.Find(Uri("alice", "127.0.0.1", 5070)));
}

TEST(ContactTable, FindsTheAgentBehindARewrittenHost)
{
    // What a registrar that rewrote our Contact to the NAT's public address sends: the user and the parameter are
    // ours, the host and port the router's.
    CContactTable table;
    ASSERT_TRUE(table.Add(1, kContact));
    ASSERT_TRUE(table.Add(2, Uri("alice", "127.0.0.1", 5070, {{"line", "2"}})));
    ASSERT_TRUE(table.Add(3, Uri("bob", "127.0.0.1", 5070, {{"line", "1"}})));
    ASSERT_TRUE(table.Add(4, Uri("carol", "127.0.0.1", 5070)));
    ASSERT_TRUE(table.Add(5, Uri("dave", "203.0.113.9", 41000, {{"line", "1"}})));
    struct {
        const char* name;
        CSipUri target;
        uint64_t expected;
    } cases[] = {
        {"alice line 1 at the public address", Uri("alice", "203.0.113.9", 41000, {{"line", "1"}}), 1},
        {"alice line 2 at the public address", Uri("alice", "203.0.113.9", 0, {{"line", "2"}}), 2},
        {"alice without a line: two registered alice, so nobody", Uri("alice", "203.0.113.9", 41000), 0},
        {"alice line 3", Uri("alice", "203.0.113.9", 41000, {{"line", "3"}}), 0},
        {"bob without a line: the only bob", Uri("bob", "203.0.113.9", 41000), 3},
        {"carol, who registered no parameter", Uri("carol", "198.51.100.1", 5060), 4},
        {"dave at our own address, registered at his public one", Uri("dave", "127.0.0.1", 5070), 5},
        {"erin, whom nobody registered", Uri("erin", "203.0.113.9", 41000), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, table.Find(c.target));
    }
    // A match at our own address beats one whose host was rewritten.
    ASSERT_TRUE(table.Add(6, Uri("carol", "198.51.100.1", 5060, {{"line", "7"}})));
    EXPECT_EQ(4u, table.Find(Uri("carol", "127.0.0.1", 5070)));
    EXPECT_EQ(6u, table.Find(Uri("carol", "198.51.100.1", 5060, {{"line", "7"}})));
    // Two agents of one user that differ only by host: a rewritten target names neither.
    CContactTable twins;
    ASSERT_TRUE(twins.Add(1, Uri("alice", "10.0.0.1", 5060)));
    ASSERT_TRUE(twins.Add(2, Uri("alice", "10.0.0.2", 5060)));
    EXPECT_EQ(1u, twins.Find(Uri("alice", "10.0.0.1", 5060)));
    EXPECT_EQ(0u, twins.Find(Uri("alice", "203.0.113.9", 5060)));
}

// Host, parameter names and parameter values come out in lower case, in the order of the request
// line. The user keeps its case, since MatchContact takes "Alice" and "alice" for different users.
TEST(RequestUri, ReadsWhatRoutingComparesFromTheRequestLine)
{
    std::string invite = "INVITE sip:Alice@Example.TEST:5070;Line=ONE;transport=UDP SIP/2.0\r\n"
                         "Via: SIP/2.0/UDP 127.0.0.1:9;branch=z9hG4bKx\r\nFrom: <sip:b@c>;tag=1\r\nTo: <sip:a@b>\r\n"
                         "Call-ID: r\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n";
    CSipMessage message;
    ASSERT_TRUE(message.Parse(invite.data(), invite.size()));
    CSipUri uri;
    ASSERT_TRUE(message.RequestUri(uri));
    EXPECT_EQ("Alice", uri.user);
    EXPECT_EQ("example.test", uri.host);
    EXPECT_EQ(5070, uri.port);
    ASSERT_EQ(2u, uri.params.size());
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's arguments.
    EXPECT_EQ((std::pair<std::string, std::string>("line", "one")), uri.params[0]);
    EXPECT_EQ((std::pair<std::string, std::string>("transport", "udp")), uri.params[1]);

    std::string bigPort = invite;
    bigPort.replace(bigPort.find(":5070"), 5, ":99999");
    ASSERT_TRUE(message.Parse(bigPort.data(), bigPort.size()));
    // 99999 does not fit a 16-bit port. The message still parses and the failure shows when the
    // URI is read, so the result of RequestUri needs its own check.
    EXPECT_FALSE(message.RequestUri(uri));
}

}  // namespace

namespace {

// A host for runs that never send: the table only routes them.
class CQuietHost final : public IRunHost {
public:
    bool SendToServer(CRun&, const std::string&) override { return false; }
    void Reschedule(CRun&, CRegisterClient::TimePoint) override {}
    void RouteCallId(CRun&, const std::string&) override {}
    bool RouteContact(CRun&, const CSipUri&, const CSipUri&) override { return false; }
};

// An agent that registers nothing, so that it takes the requests for no contact.
std::shared_ptr<CRun> CatchAllRun(uint64_t id, const COptions& options, IRunHost& host)
{
    CRunConfig config;
    config.agent = static_cast<AgentHandle>(id);
    config.mayTakeUnrouted = true;
    auto status = std::make_shared<CRunStatus>();
    auto events = std::make_shared<CEventSink>(nullptr, 0);
    return std::make_shared<CRun>(id, std::move(config), options, status, events, std::make_shared<CCounterSet>(),
                                  host);
}

}  // namespace

TEST(RunTable, AStoppedRunIsFoundByNoLaterRequestAndCompletesWhenItsLastHoldGoes)
{
    constexpr unsigned kReaders = 3;
    // A reader with a slot of its own, and one past them that shares the last slot and holds by count.
    for (unsigned reader : {0u, kReaders - 1, kReaders, kReaders + 5}) {
        SCOPED_TRACE("reader " + std::to_string(reader));
        std::vector<uint64_t> released;
        CRunTable table(kReaders, [&](const std::shared_ptr<CRunTable::CEntry>& entry) {
            released.push_back(entry->run->Id());
        });
        COptions options;
        CQuietHost host;
        auto run = CatchAllRun(table.NewId(), options, host);
        ASSERT_EQ(S_OK, table.Add(run));
        auto entry = table.EntryOf(run->Id());
        ASSERT_TRUE(entry);
        {
            CRunTable::CRequestHold hold = table.FindRunFor(nullptr, reader);
            ASSERT_EQ(run.get(), hold.Run());
            EXPECT_FALSE(table.Idle(*entry));
            ASSERT_EQ(entry, table.MarkStopping(*run, false));
            EXPECT_FALSE(table.FindRunFor(nullptr, (reader + 1) % kReaders).Run());
            EXPECT_FALSE(table.Idle(*entry));
            EXPECT_TRUE(released.empty());
        }
        EXPECT_EQ(std::vector<uint64_t>{run->Id()}, released);
        EXPECT_TRUE(table.Idle(*entry));
        table.Remove(*run);
        EXPECT_FALSE(table.EntryOf(run->Id()));
        EXPECT_TRUE(table.Empty());
    }
}

TEST(RunTable, AHoldOfARunThatKeepsRunningAsksForNothing)
{
    std::vector<uint64_t> released;
    CRunTable table(2, [&](const std::shared_ptr<CRunTable::CEntry>& entry) { released.push_back(entry->run->Id()); });
    COptions options;
    CQuietHost host;
    auto run = CatchAllRun(table.NewId(), options, host);
    ASSERT_EQ(S_OK, table.Add(run));
    for (unsigned reader : {0u, 1u, 2u, 7u})
        EXPECT_EQ(run.get(), table.FindRunFor(nullptr, reader).Run());
    EXPECT_TRUE(released.empty());
    EXPECT_TRUE(table.Idle(*table.EntryOf(run->Id())));
    // A second run for the requests for none would take the first one's: refused, the holder named.
    auto second = CatchAllRun(table.NewId(), options, host);
    std::shared_ptr<CRun> holder;
    EXPECT_EQ(AGENT_E_CONTACT_IN_USE, table.Add(second, &holder));
    EXPECT_EQ(run, holder);
    // Once shut, no run is added and no id handed out.
    EXPECT_EQ(1u, table.Shut().size());
    EXPECT_EQ(0u, table.NewId());
}
