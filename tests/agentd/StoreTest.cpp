// The store as a restart sees it: what was written comes back whole after reopening, handles are never given
// twice, an agent takes its items with it, and the files are the daemon user's alone.
#include "agentd/Identity.h"
#include "agentd/Store.h"
#include "tests/agentd/DaemonFixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>

namespace {

using namespace Agentd;

// Gives the permission bits alone: the mask drops the file type, so a regular file's 0100600
// becomes 0600. If stat fails the result is 0xFFFF, which no masked mode can equal, so a missing
// file fails the comparison.
unsigned Mode(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 0777) : 0xFFFF;
}

// Reads in binary, zero bytes included. A file that cannot be opened gives an empty string, which
// the search for a removed secret relies on when the log file is gone.
std::string FileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Each test gets a database in a temporary folder of its own. The folder is declared before the
// store, so it is destroyed after it, when the database is closed.
class Store : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_path = m_dir.Path() + "/agentd.db";
        Reopen();
    }
    // Closes the old store before opening the file again, so that two connections never overlap
    // and what is read next comes from disk. The first call, from SetUp, creates the database.
    void Reopen()
    {
        m_store.reset();
        std::string error;
        m_store = OpenSqliteStore(m_path, error);
        ASSERT_TRUE(m_store) << error;
    }
    // Pairs a host and returns the record as AddHost left it, with the id under which documents
    // and agents are then added. The address and token are the same for each name.
    CHostRecord Host(const std::string& name)
    {
        CHostRecord host;
        host.name = name;
        host.mac = "02:00:00:00:00:01";
        host.wake = "127.0.0.1:9";
        host.tokenHash = TokenHash("token", 5);
        std::string error;
        EXPECT_TRUE(m_store->AddHost(host, error)) << error;
        return host;
    }
    CTempDir m_dir;
    std::string m_path;
    std::unique_ptr<IAgentStore> m_store;
};

// Fills the fields with values that mostly differ from one another, such as 1, 2, 3 for the agent
// and 11, 12, 13 for the generator, so that two columns swapped on writing or reading would show.
TEST_F(Store, GivesBackEverythingAfterReopening)
{
    CHostRecord host = Host("alice-pc");
    CDocumentRecord document;
    // 25 bytes of message, then a zero byte and an "x" as the body, which gives 21 + 4 + 2 = 27. A
    // store that treated the text as a C string would bring back 25.
    document.text = std::string("SIP/2.0 486 Busy Here\r\n\r\n\0x", 27);  // bytes, not a C string
    document.startLineLength = 21;
    document.headerLength = 4;
    document.bodyLength = 2;
    ASSERT_TRUE(m_store->AddDocument(host.id, document));
    CAgentRecord agent;
    agent.arg0 = 1;
    agent.arg1 = 2;
    agent.arg2 = 3;
    agent.name = std::string("p\0c\0", 4);
    ASSERT_TRUE(m_store->AddAgent(host.id, agent));
    CGeneratorRecord generator;
    generator.address = "127.0.0.1";
    generator.targetWord1 = 7;
    generator.transport = 1;
    generator.port = 5060;
    generator.text = "REGISTER sip:vell.test SIP/2.0\r\n";
    generator.retransmitInterval = 3600;
    generator.messageWord3 = 1;
    generator.messageByte16 = 1;
    generator.messageByte17 = 1;
    generator.arg3 = 11;
    generator.arg4 = 12;
    generator.natKeepaliveInterval = 30;
    generator.arg6 = 13;
    ASSERT_TRUE(m_store->AddGenerator(agent.handle, generator));
    CCredentialRecord credential;
    credential.credentialType = 1;
    credential.partCount = 2;
    credential.userNameLength = 5;
    credential.passwordLength = 6;
    credential.totalLength = 11;
    ASSERT_TRUE(credential.text.Assign("alices3cret", 11));
    ASSERT_TRUE(m_store->AddCredential(agent.handle, credential));
    CFilterRecord filter;
    filter.arg1 = 21;
    filter.arg2 = 22;
    // The document has to be stored first, since its handle is assigned by AddDocument.
    filter.document = document.handle;
    filter.actionWord1 = 4;
    filter.arg4 = 23;
    filter.method = "INVITE";
    ASSERT_TRUE(m_store->AddFilter(agent.handle, filter));
    ASSERT_TRUE(m_store->SetStarted(agent.handle, true, 5));
    // Filled by position: the handle, then registeredUntil, lastInvite and lastWake. The three
    // times differ, and the host's own last wake below is a fourth value, so none can pass for
    // another.
    CAgentActivity activity{agent.handle, 1700000600, 1700000100, 1700000200};
    ASSERT_TRUE(m_store->SaveActivity({activity}, {{host.id, 1700000300}}));

    // Load must find everything in the file; nothing held by the first store object can help it.
    Reopen();
    std::vector<CHostState> hosts;
    ASSERT_TRUE(m_store->Load(hosts));
    ASSERT_EQ(1u, hosts.size());
    const CHostState& h = hosts[0];
    EXPECT_EQ("alice-pc", h.host.name);
    EXPECT_EQ(host.tokenHash, h.host.tokenHash);
    EXPECT_EQ(1700000300, h.host.lastWake);
    ASSERT_EQ(1u, h.documents.size());
    EXPECT_EQ(document.handle, h.documents[0].handle);
    EXPECT_EQ(document.text, h.documents[0].text);
    EXPECT_EQ(21u, h.documents[0].startLineLength);
    EXPECT_EQ(2u, h.documents[0].bodyLength);
    ASSERT_EQ(1u, h.agents.size());
    const CAgentRecord& a = h.agents[0];
    EXPECT_EQ(agent.handle, a.handle);
    EXPECT_EQ(agent.name, a.name);
    EXPECT_EQ(3u, a.arg2);
    EXPECT_TRUE(a.started);
    EXPECT_EQ(5u, a.mode);
    EXPECT_EQ(1700000600, a.activity.registeredUntil);
    EXPECT_EQ(1700000100, a.activity.lastInvite);
    EXPECT_EQ(1700000200, a.activity.lastWake);
    ASSERT_EQ(1u, a.generators.size());
    const CGeneratorRecord& g = a.generators[0];
    EXPECT_EQ(generator.handle, g.handle);
    EXPECT_EQ(generator.text, g.text);
    EXPECT_EQ(5060u, g.port);
    EXPECT_EQ(7u, g.targetWord1);
    EXPECT_EQ(30u, g.natKeepaliveInterval);
    EXPECT_EQ(13u, g.arg6);
    EXPECT_EQ(12u, g.arg4);
    ASSERT_EQ(1u, a.credentials.size());
    EXPECT_TRUE(a.credentials[0].text.Equals("alices3cret", 11));
    EXPECT_EQ(6u, a.credentials[0].passwordLength);
    ASSERT_EQ(1u, a.filters.size());
    EXPECT_EQ(document.handle, a.filters[0].document);
    EXPECT_EQ("INVITE", a.filters[0].method);
    EXPECT_EQ(23u, a.filters[0].arg4);

    // Handles share one number space across the kinds of item. Remove is given a handle and no
    // kind, so a document and an agent with the same number could not be told apart.
    std::set<DaemonHandle> handles{document.handle, agent.handle, generator.handle, credential.handle, filter.handle};
    EXPECT_EQ(5u, handles.size()) << "every item has a handle of its own";
}

// Removing each agent at once is the hard case: SQLite by default reuses the highest row id after
// its row is deleted, and a host that still held the old handle would then reach a stranger's
// item. The three rounds show that the count also survives reopening.
TEST_F(Store, NeverGivesAHandleTwiceEvenAfterRemovalAndReopening)
{
    CHostRecord host = Host("alice-pc");
    std::set<DaemonHandle> seen;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 4; ++i) {
            CAgentRecord agent;
            ASSERT_TRUE(m_store->AddAgent(host.id, agent));
            EXPECT_GT(agent.handle, 0x10000u);
            // The set keeps the handles of all rounds, 3 x 4 = 12 in the end; insert reports false
            // for a number seen before.
            EXPECT_TRUE(seen.insert(agent.handle).second) << agent.handle;
            ASSERT_TRUE(m_store->Remove(agent.handle));
        }
        Reopen();
    }
}

TEST_F(Store, RemovingAnAgentTakesItsItemsAndLeavesTheRest)
{
    CHostRecord host = Host("alice-pc");
    CDocumentRecord document;
    document.text = "SIP/2.0 486 Busy Here\r\n\r\n";
    // Belongs to the host and not to an agent, so it must still be there after the agent is
    // removed.
    ASSERT_TRUE(m_store->AddDocument(host.id, document));
    CAgentRecord agent, other;
    ASSERT_TRUE(m_store->AddAgent(host.id, agent));
    ASSERT_TRUE(m_store->AddAgent(host.id, other));
    CCredentialRecord credential;
    ASSERT_TRUE(credential.text.Assign("alices3cret", 11));
    ASSERT_TRUE(m_store->AddCredential(agent.handle, credential));
    CFilterRecord filter;
    filter.method = "INVITE";
    ASSERT_TRUE(m_store->AddFilter(agent.handle, filter));
    CFilterRecord otherFilter;
    otherFilter.method = "INVITE";
    // The second agent gets a filter too, to show that the removal takes the items of one agent
    // and not those of its neighbour.
    ASSERT_TRUE(m_store->AddFilter(other.handle, otherFilter));
    ASSERT_TRUE(m_store->Remove(agent.handle));
    // Its items are gone too: their handles remove nothing more, and Load shows only the other agent.
    std::vector<CHostState> hosts;
    ASSERT_TRUE(m_store->Load(hosts));
    ASSERT_EQ(1u, hosts.size());
    ASSERT_EQ(1u, hosts[0].agents.size());
    EXPECT_EQ(other.handle, hosts[0].agents[0].handle);
    EXPECT_EQ(1u, hosts[0].agents[0].filters.size());
    EXPECT_EQ(1u, hosts[0].documents.size());
    // Removing the host removes what it had.
    std::string error;
    ASSERT_TRUE(m_store->RemoveHost("alice-pc", error)) << error;
    EXPECT_FALSE(m_store->RemoveHost("alice-pc", error));
    // The vector still holds the host from the earlier Load, so this also requires Load to replace
    // the contents and not add to them.
    ASSERT_TRUE(m_store->Load(hosts));
    EXPECT_TRUE(hosts.empty());
}

// The second record differs in MAC and token. Finding the first MAC afterwards shows that the
// refused call did not overwrite the pairing.
TEST_F(Store, RefusesASecondHostOfTheSameName)
{
    Host("alice-pc");
    CHostRecord again;
    again.name = "alice-pc";
    again.mac = "02:00:00:00:00:02";
    again.wake = "127.0.0.1:9";
    again.tokenHash = TokenHash("x", 1);
    std::string error;
    EXPECT_FALSE(m_store->AddHost(again, error));
    EXPECT_NE(std::string::npos, error.find("paired already")) << error;
    CHostRecord found;
    ASSERT_TRUE(m_store->FindHost("alice-pc", found));
    EXPECT_EQ("02:00:00:00:00:01", found.mac);
    EXPECT_FALSE(m_store->FindHost("carol-pc", found));
}

TEST_F(Store, FilesAreTheOwnersAloneAndRemovedSecretsLeaveTheFile)
{
    CHostRecord host = Host("alice-pc");
    CAgentRecord agent;
    ASSERT_TRUE(m_store->AddAgent(host.id, agent));
    CCredentialRecord credential;
    // A text that would not turn up in the file by chance, so that finding it can only mean the
    // credential was left behind.
    const std::string secret = "alice-Zq8-unique-password";
    ASSERT_TRUE(credential.text.Assign(secret.data(), secret.size()));
    ASSERT_TRUE(m_store->AddCredential(agent.handle, credential));
    EXPECT_EQ(0600u, Mode(m_path));
    // Checked while the store is open, because SQLite normally deletes the write-ahead log when
    // the last connection closes.
    EXPECT_EQ(0600u, Mode(m_path + "-wal")) << "the log holds what the database does";
    ASSERT_TRUE(m_store->Remove(credential.handle));
    m_store.reset();  // checkpoints the log into the database
    // Searches the raw bytes, not the tables: SQLite may leave deleted content in free pages
    // unless told to overwrite it, and Load would not show that. The log is included in case it is
    // still there.
    std::string bytes = FileBytes(m_path) + FileBytes(m_path + "-wal");
    EXPECT_EQ(std::string::npos, bytes.find(secret)) << "a removed credential must be overwritten";
}

TEST(Identity, InitMakesAPrivateFolderWithAPinnableCertificate)
{
    CTempDir dir;
    std::string state = dir.Path() + "/state";
    std::string fingerprint, error;
    // The folder does not exist yet; CreateIdentity has to make it, and with access for its owner
    // alone.
    ASSERT_TRUE(CreateIdentity(state, fingerprint, error)) << error;
    EXPECT_EQ(0700u, Mode(state));
    EXPECT_EQ(0600u, Mode(KeyPath(state)));
    EXPECT_EQ(0600u, Mode(CertificatePath(state)));
    // The fingerprint is the SHA-256 of the DER certificate, as an independent tool computes it.
    std::string command = "openssl x509 -in '" + CertificatePath(state) + "' -outform der | sha256sum";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(nullptr, pipe);
    char line[128] = {};
    ASSERT_NE(nullptr, std::fgets(line, sizeof(line), pipe));
    ::pclose(pipe);
    // sha256sum prints 64 hex digits, then blanks and a file name; the first 64 characters are the
    // digest. The prefix is part of the fingerprint text.
    EXPECT_EQ("sha256:" + std::string(line, 64), fingerprint);
    std::string again;
    ASSERT_TRUE(ReadFingerprint(state, again, error));
    EXPECT_EQ(fingerprint, again);
    // A second init must not replace what clients pinned.
    std::string second;
    // Refused because the state exists. Reading the fingerprint again shows that the refused call
    // left the certificate alone.
    EXPECT_FALSE(CreateIdentity(state, second, error));
    ASSERT_TRUE(ReadFingerprint(state, again, error));
    EXPECT_EQ(fingerprint, again);
}

TEST(Identity, TokensAreLongRandomAndOnlyTheirOwnHashMatches)
{
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        CSecret token;
        ASSERT_TRUE(MakeToken(token));
        std::string text(token.Data(), token.Length());
        // 256 bits at 6 bits a character are 42.67, so 43 characters, without the "=" padding that
        // the alphabet below would not allow.
        ASSERT_EQ(43u, text.size());  // 256 bits in base64url
        EXPECT_EQ(std::string::npos, text.find_first_not_of(
                                         "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"));
        EXPECT_TRUE(seen.insert(text).second);
        std::string hash = TokenHash(text.data(), text.size());
        EXPECT_TRUE(TokenMatches(hash, text.data(), text.size()));
        std::string altered = text;
        // Picks a character sure to differ from the one there: "x" unless it is "x" already, and
        // then "y".
        altered[10] = altered[10] == 'x' ? 'y' : 'x';
        EXPECT_FALSE(TokenMatches(hash, altered.data(), altered.size()));
        // A token cut short by one character must fail as well, so the length takes part in the
        // match.
        EXPECT_FALSE(TokenMatches(hash, text.data(), text.size() - 1));
        EXPECT_FALSE(TokenMatches(std::string(), text.data(), text.size()));
    }
}

}  // namespace
