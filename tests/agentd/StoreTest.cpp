// The store as a restart sees it: what was written comes back whole after reopening, handles are never given
// twice, an agent takes its items with it, and the files are the daemon user's alone.
#include "agentd/Identity.h"
#include "agentd/Store.h"
#include "tests/agentd/DaemonFixture.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace {

using namespace Agentd;

// Keeps just the permission bits, so the file type never enters a comparison. If stat fails the
// result is 0xFFFF, a value the 0777 mask cannot produce, so a check against 0600 or 0700 also
// fails when the file is missing.
unsigned Mode(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 0777) : 0xFFFF;
}

// A file that cannot be opened reads as an empty string, the same as an empty file. Callers rely
// on this when they add the bytes of a log that may be gone.
std::string FileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Every file of a folder, raw, by name.
std::map<std::string, std::string> FolderBytes(const std::string& dir)
{
    std::map<std::string, std::string> files;
    // A folder that cannot be opened gives an empty map. Names are the keys and whole contents the
    // values, so comparing two snapshots with == catches a changed byte, a new file beside the
    // store and a vanished one alike.
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* entry = ::readdir(d)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..")
                files[name] = FileBytes(dir + "/" + name);
        }
        ::closedir(d);
    }
    return files;
}

bool WriteFile(const std::string& path, const std::string& bytes)
{
    // The 0600 applies when the call creates the file; a file already there keeps its mode and
    // loses its contents through O_TRUNC.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A short write counts as failure. Empty bytes still succeed: the write returns 0, which
    // equals the size, and a zero-byte file is left.
    bool ok = fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    if (fd >= 0)
        ::close(fd);
    return ok;
}

// A database made by something else, with SQLite itself.
bool WriteSqlite(const std::string& path, const char* sql)
{
    sqlite3* db = nullptr;
    // sqlite3_open creates the file when it is missing. It can hand back a connection even when it
    // fails, so the close below runs on both outcomes; closing a null pointer does nothing.
    bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
              sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

// A store as the release before schema versions wrote it (tests/agentd/data/schema1.sql), private as init made it.
bool WriteFirstSchemaStore(const std::string& path)
{
    std::string sql = FileBytes(std::string(VELL_AGENTD_TEST_DATA) + "/schema1.sql");
    // The empty file comes first so that it is created with mode 0600; SQLite takes a zero-byte
    // file as an empty database and fills it without changing the mode. An unreadable SQL file
    // gives an empty string and stops the chain before anything is written.
    return !sql.empty() && WriteFile(path, "") && WriteSqlite(path, sql.c_str());
}

// What a store's own SQLite says, read apart from the store: the first column of each row, joined by spaces.
std::string Query(const std::string& path, const std::string& sql)
{
    // An open or prepare error returns the same empty string as a query without rows or with one
    // empty value, so a test that expects "" needs a second check to tell them apart. Two rows
    // holding a and b come back as "a b", and NULL reads as an empty value.
    sqlite3* db = nullptr;
    std::string result;
    // Without the create flag a wrong path fails here instead of leaving a new empty database in
    // the folder under test.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK)
            while (sqlite3_step(statement) == SQLITE_ROW) {
                const unsigned char* text = sqlite3_column_text(statement, 0);
                result += (result.empty() ? "" : " ") + std::string(text ? reinterpret_cast<const char*>(text) : "");
            }
        // The statement has to be finalized before the close, because sqlite3_close refuses a
        // connection that still has one. Finalizing the null left by a failed prepare does
        // nothing.
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return result;
}

// Gives each test its own folder with a freshly made store in it. Tests write through m_store,
// call Reopen to drop everything held in memory, and then look at what Load returns.
class Store : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_path = m_dir.Path() + "/agentd.db";
        Reopen();
    }
    // The old store is released before the new one opens, so the file is really closed in between
    // and two connections never overlap. The first call, from SetUp, makes the store and later
    // ones find it. A failed assertion here leaves this function, not a test body that called it.
    void Reopen()
    {
        m_store.reset();
        std::string error;
        m_store = OpenSqliteStore(m_path, error);
        ASSERT_TRUE(m_store) << error;
    }
    // Pairs a host under the given name with fixed address values and the hash of the token, not
    // the token itself. The returned copy carries the id from AddHost, under which documents and
    // agents are added.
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
    // Members are destroyed in reverse order, so the store closes while the folder object is still
    // alive. Moving m_store above m_dir would turn that round.
    CTempDir m_dir;
    std::string m_path;
    std::unique_ptr<IAgentStore> m_store;
};

// Fills one record of each kind, reopens, and compares what Load builds from the files alone.
// Numbers such as 11, 12 and 13 in neighbouring fields differ so that swapped columns would show.
TEST_F(Store, GivesBackEverythingAfterReopening)
{
    CHostRecord host = Host("alice-pc");
    CDocumentRecord document;
    // The length is explicit because the text holds a zero byte: 21 bytes of start line, 4 of line
    // ends and 2 of body make 27. Built from a plain literal, the string would stop at 25 and the
    // body would be lost before the store saw it.
    document.text = std::string("SIP/2.0 486 Busy Here\r\n\r\n\0x", 27);  // bytes, not a C string
    document.startLineLength = 21;
    document.headerLength = 4;
    document.bodyLength = 2;
    ASSERT_TRUE(m_store->AddDocument(host.id, document));
    CAgentRecord agent;
    agent.arg0 = 1;
    agent.arg1 = 2;
    agent.arg2 = 3;
    // Again an explicit length, since the second and fourth bytes are zero; a store that bound the
    // name as a C string would give back just the "p".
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
    // AddAgent has filled in agent.handle by now, and generators, credentials and filters are
    // added under it. The agent therefore has to be stored before them.
    ASSERT_TRUE(m_store->AddGenerator(agent.handle, generator));
    CCredentialRecord credential;
    credential.credentialType = 1;
    credential.partCount = 2;
    // The two lengths cut one joined text: the first 5 bytes are "alice", the next 6 are "s3cret",
    // together the 11 of totalLength.
    credential.userNameLength = 5;
    credential.passwordLength = 6;
    credential.totalLength = 11;
    ASSERT_TRUE(credential.text.Assign("alices3cret", 11));
    ASSERT_TRUE(m_store->AddCredential(agent.handle, credential));
    CFilterRecord filter;
    filter.arg1 = 21;
    filter.arg2 = 22;
    // A filter names its document by handle, so the document must have been added before this line
    // reads the handle.
    filter.document = document.handle;
    filter.actionWord1 = 4;
    filter.arg4 = 23;
    filter.method = "INVITE";
    ASSERT_TRUE(m_store->AddFilter(agent.handle, filter));
    ASSERT_TRUE(m_store->SetStarted(agent.handle, true, 5));
    // The values after the handle are registeredUntil, lastInvite and lastWake, in that order. All
    // three differ, so the checks after reopening would notice a mix-up.
    CAgentActivity activity{agent.handle, 1700000600, 1700000100, 1700000200};
    ASSERT_TRUE(m_store->SaveActivity({activity}, {{host.id, 1700000300}}));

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

    // The five items are of different kinds yet share one set, because Remove takes a bare handle
    // without a kind. Two kinds with the same number would make that call ambiguous.
    std::set<DaemonHandle> handles{document.handle, agent.handle, generator.handle, credential.handle, filter.handle};
    EXPECT_EQ(5u, handles.size()) << "every item has a handle of its own";
}

// Three rounds of four make twelve handles that must all differ. Each agent is removed at once, so
// a next handle computed from the rows still present would repeat; the reopening shows that the
// counter is stored and not kept in memory.
TEST_F(Store, NeverGivesAHandleTwiceEvenAfterRemovalAndReopening)
{
    CHostRecord host = Host("alice-pc");
    std::set<DaemonHandle> seen;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 4; ++i) {
            CAgentRecord agent;
            ASSERT_TRUE(m_store->AddAgent(host.id, agent));
            // 0x10000 is 65536, so the lowest handle accepted is 65537.
            EXPECT_GT(agent.handle, 0x10000u);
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
    // The second agent gets a filter with the same method as the first, so a removal that matched
    // on content rather than on the owning agent would take this one as well.
    CFilterRecord otherFilter;
    otherFilter.method = "INVITE";
    ASSERT_TRUE(m_store->AddFilter(other.handle, otherFilter));
    ASSERT_TRUE(m_store->Remove(agent.handle));
    // Its items are gone too: their handles remove nothing more, and Load shows only the other agent.
    std::vector<CHostState> hosts;
    ASSERT_TRUE(m_store->Load(hosts));
    ASSERT_EQ(1u, hosts.size());
    ASSERT_EQ(1u, hosts[0].agents.size());
    EXPECT_EQ(other.handle, hosts[0].agents[0].handle);
    EXPECT_EQ(1u, hosts[0].agents[0].filters.size());
    // The document was added to the host and not to the agent, so it outlives the agent.
    EXPECT_EQ(1u, hosts[0].documents.size());
    // Removing the host removes what it had.
    std::string error;
    ASSERT_TRUE(m_store->RemoveHost("alice-pc", error)) << error;
    // Removing a name that is no longer there reports failure rather than a silent success.
    EXPECT_FALSE(m_store->RemoveHost("alice-pc", error));
    // The vector still holds the host from the earlier Load, so finding it empty also shows that
    // Load replaces what it is given instead of appending.
    ASSERT_TRUE(m_store->Load(hosts));
    EXPECT_TRUE(hosts.empty());
}

TEST_F(Store, RefusesASecondHostOfTheSameName)
{
    Host("alice-pc");
    CHostRecord again;
    again.name = "alice-pc";
    // A different address from the first host's, so that the lookup below can tell whether the
    // refused call overwrote the stored record.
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
    // A distinctive text, so that finding it in the raw bytes can mean nothing but the credential
    // itself.
    const std::string secret = "alice-Zq8-unique-password";
    ASSERT_TRUE(credential.text.Assign(secret.data(), secret.size()));
    ASSERT_TRUE(m_store->AddCredential(agent.handle, credential));
    EXPECT_EQ(0600u, Mode(m_path));
    // The store is still open and has written, so the log exists. If it did not, Mode would return
    // 0xFFFF and the check would fail.
    EXPECT_EQ(0600u, Mode(m_path + "-wal")) << "the log holds what the database does";
    ASSERT_TRUE(m_store->Remove(credential.handle));
    m_store.reset();  // checkpoints the log into the database
    // SQLite normally deletes the log when the last connection closes, and FileBytes then adds
    // nothing. Reading it anyway covers a log that stays behind.
    std::string bytes = FileBytes(m_path) + FileBytes(m_path + "-wal");
    EXPECT_EQ(std::string::npos, bytes.find(secret)) << "a removed credential must be overwritten";
}

// Checks the new folder's modes, compares the fingerprint with one computed by outside tools, and
// then runs the creation again to see that it refuses. It needs openssl and sha256sum on the path.
TEST(Identity, InitMakesAPrivateFolderWithAPinnableCertificate)
{
    CTempDir dir;
    std::string state = dir.Path() + "/state";
    std::string fingerprint, error;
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
    // sha256sum prints 64 hex digits followed by a file name, so the first 64 characters are the
    // digest. If openssl fails, sha256sum still hashes its empty input and prints a line, and the
    // mismatch shows here.
    EXPECT_EQ("sha256:" + std::string(line, 64), fingerprint);
    std::string again;
    ASSERT_TRUE(ReadFingerprint(state, again, error));
    EXPECT_EQ(fingerprint, again);
    // A second init must not replace what clients pinned.
    std::string second;
    EXPECT_FALSE(CreateIdentity(state, second, error));
    // Read from the folder again after the refusal, since a refused call could still have replaced
    // the certificate before it returned.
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
        // Each base64 character carries 6 bits, so 256 bits need 42 full characters and one
        // partial, 43 in all. The alphabet check below leaves out '=', so padding would fail it.
        ASSERT_EQ(43u, text.size());  // 256 bits in base64url
        EXPECT_EQ(std::string::npos, text.find_first_not_of(
                                         "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"));
        EXPECT_TRUE(seen.insert(text).second);
        std::string hash = TokenHash(text.data(), text.size());
        EXPECT_TRUE(TokenMatches(hash, text.data(), text.size()));
        std::string altered = text;
        // Picks y where the character is already x, so the altered token differs from the original
        // whatever was drawn.
        altered[10] = altered[10] == 'x' ? 'y' : 'x';
        EXPECT_FALSE(TokenMatches(hash, altered.data(), altered.size()));
        // A token cut by one byte must not match, so a comparison of a common prefix is not
        // enough.
        EXPECT_FALSE(TokenMatches(hash, text.data(), text.size() - 1));
        // A host record without a hash must admit nobody, whatever token is offered.
        EXPECT_FALSE(TokenMatches(std::string(), text.data(), text.size()));
    }
}

// What the daemon answers a host for is stored when the call returns: another connection, opened right after the
// call while this one stays open, sees it. And the store's own connection writes with synchronous=FULL, without
// which a returned write could still be lost with the power.
TEST_F(Store, EveryChangeIsInTheFilesWhenTheCallReturns)
{
    // These records live outside the steps and are captured by reference. A step fills in an id or
    // handle that later steps use, so the order of the array matters: host, then agent, then the
    // agent's items, and the removals last.
    CHostRecord host;
    CAgentRecord agent;
    CDocumentRecord document;
    CGeneratorRecord generator;
    CCredentialRecord credential;
    CFilterRecord filter;
    std::string error;
    using CSeen = std::function<bool(const std::vector<CHostState>&)>;
    // Asks for exactly one host with exactly one agent before it indexes either, so a missing row
    // makes the step fail instead of reading past the end.
    auto agentSeen = [](const std::vector<CHostState>& h, const std::function<bool(const CAgentRecord&)>& test) {
        return h.size() == 1 && h[0].agents.size() == 1 && test(h[0].agents[0]);
    };
    // One change and its proof: call makes the change through the fixture's store, and seen judges
    // what a second connection loads afterwards.
    struct CStep {
        const char* name;
        std::function<bool()> call;
        CSeen seen;
    } steps[] = {
        {"AddHost",
         [&] {
             host.name = "alice-pc";
             host.mac = "02:00:00:00:00:01";
             host.wake = "127.0.0.1:9";
             host.tokenHash = TokenHash("token", 5);
             return m_store->AddHost(host, error);
         },
         [](const std::vector<CHostState>& h) { return h.size() == 1 && h[0].host.name == "alice-pc"; }},
        {"AddDocument",
         [&] {
             document.text = "SIP/2.0 486 Busy Here\r\n\r\n";
             return m_store->AddDocument(host.id, document);
         },
         [&](const std::vector<CHostState>& h) { return h.size() == 1 && h[0].documents.size() == 1; }},
        {"AddAgent", [&] { return m_store->AddAgent(host.id, agent); },
         [&](const std::vector<CHostState>& h) { return agentSeen(h, [](const CAgentRecord&) { return true; }); }},
        {"AddGenerator",
         [&] {
             generator.text = "REGISTER sip:vell.test SIP/2.0\r\n";
             return m_store->AddGenerator(agent.handle, generator);
         },
         [&](const std::vector<CHostState>& h) {
             return agentSeen(h, [](const CAgentRecord& a) { return a.generators.size() == 1; });
         }},
        {"AddCredential",
         [&] { return credential.text.Assign("alices3cret", 11) && m_store->AddCredential(agent.handle, credential); },
         [&](const std::vector<CHostState>& h) {
             return agentSeen(h, [](const CAgentRecord& a) { return a.credentials.size() == 1; });
         }},
        {"AddFilter",
         [&] {
             filter.method = "INVITE";
             return m_store->AddFilter(agent.handle, filter);
         },
         [&](const std::vector<CHostState>& h) {
             return agentSeen(h, [](const CAgentRecord& a) { return a.filters.size() == 1; });
         }},
        {"SetStarted", [&] { return m_store->SetStarted(agent.handle, true, 3); },
         [&](const std::vector<CHostState>& h) {
             return agentSeen(h, [](const CAgentRecord& a) { return a.started && a.mode == 3; });
         }},
        {"SaveActivity",
         [&] { return m_store->SaveActivity({{agent.handle, 1700000600, 0, 0}}, {{host.id, 1700000300}}); },
         [&](const std::vector<CHostState>& h) {
             return h.size() == 1 && h[0].host.lastWake == 1700000300 &&
                    agentSeen(h, [](const CAgentRecord& a) { return a.activity.registeredUntil == 1700000600; });
         }},
        {"Remove", [&] { return m_store->Remove(credential.handle); },
         [&](const std::vector<CHostState>& h) {
             // The filter must still be there: removing one credential by its handle leaves the
             // agent's other items alone.
             return agentSeen(h, [](const CAgentRecord& a) { return a.credentials.empty() && a.filters.size() == 1; });
         }},
        {"RemoveHost", [&] { return m_store->RemoveHost("alice-pc", error); },
         [](const std::vector<CHostState>& h) { return h.empty(); }},
    };
    for (const CStep& step : steps) {
        SCOPED_TRACE(step.name);
        ASSERT_TRUE(step.call()) << error << m_store->LastError();
        std::string openError;
        // Opened anew for each step and closed at the end of the pass, while m_store stays open
        // throughout. Had it replaced m_store, closing the store first could have written out what
        // the call itself had left undone.
        std::unique_ptr<IAgentStore> other = OpenSqliteStore(m_path, openError, EStoreOpening::ExistingOnly);
        ASSERT_TRUE(other) << openError;
        std::vector<CHostState> hosts;
        ASSERT_TRUE(other->Load(hosts));
        EXPECT_TRUE(step.seen(hosts));
    }

    // The daemon's store is opened as an existing one: it must write the same way as the one init made.
    std::string openError;
    std::unique_ptr<IAgentStore> existing = OpenSqliteStore(m_path, openError, EStoreOpening::ExistingOnly);
    ASSERT_TRUE(existing) << openError;
    // Settings such as synchronous and foreign_keys belong to a connection and not to the file, so
    // each opening has to make them for itself. Checking one store would say nothing about the
    // other.
    for (IAgentStore* store : {m_store.get(), existing.get()}) {
        EXPECT_EQ("2", SqliteStoreSetting(*store, "synchronous")) << "FULL: every commit is synced";
        EXPECT_EQ("wal", SqliteStoreSetting(*store, "journal_mode"));
        EXPECT_EQ("1", SqliteStoreSetting(*store, "secure_delete"));
        EXPECT_EQ("1", SqliteStoreSetting(*store, "foreign_keys")) << "an agent's removal takes its items";
    }
    EXPECT_EQ("", SqliteStoreSetting(*m_store, "synchronous=OFF")) << "the accessor only reads";
}

// A removed password must be in no file of the folder when the call returns, not only once the daemon stops:
// whether the credential, the agent holding it or the whole host is removed. The files are read raw while the
// store stays open, as an attacker who gets the disk would.
TEST(StoreSecrets, ARemovedPasswordIsInNoFileOfTheFolderWhenTheCallReturns)
{
    // The three ways a credential can go away, each given the same store contents. The later two
    // never name the credential, so they depend on the removal reaching the rows below.
    struct CCase {
        const char* name;
        std::function<bool(IAgentStore&, const CAgentRecord&, const CCredentialRecord&)> remove;
    } cases[] = {
        {"the credential", [](IAgentStore& s, const CAgentRecord&, const CCredentialRecord& c) {
             return s.Remove(c.handle);
         }},
        {"its agent", [](IAgentStore& s, const CAgentRecord& a, const CCredentialRecord&) {
             return s.Remove(a.handle);
         }},
        {"its host", [](IAgentStore& s, const CAgentRecord&, const CCredentialRecord&) {
             std::string error;
             return s.RemoveHost("alice-pc", error);
         }},
    };
    // Whatever umask the service runs with, the log and its index are as private as the database.
    mode_t umaskBefore = ::umask(0);
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.name);
        CTempDir dir;
        std::string path = dir.Path() + "/agentd.db", error;
        std::unique_ptr<IAgentStore> store = OpenSqliteStore(path, error);
        ASSERT_TRUE(store) << error;
        CHostRecord host;
        host.name = "alice-pc";
        host.mac = "02:00:00:00:00:01";
        host.wake = "127.0.0.1:9";
        host.tokenHash = TokenHash("token", 5);
        ASSERT_TRUE(store->AddHost(host, error)) << error;
        CAgentRecord agent;
        ASSERT_TRUE(store->AddAgent(host.id, agent));
        // The case's name is part of the password, and each case has a folder of its own, so a hit
        // belongs to this pass.
        const std::string password = "Zq8-alice-unique-password-" + std::string(c.name);
        const std::string text = "alice" + password;
        CCredentialRecord credential;
        // The stored text is the user name followed by the password, and 5 is the length of
        // "alice".
        credential.userNameLength = 5;
        credential.passwordLength = static_cast<uint32_t>(password.size());
        ASSERT_TRUE(credential.text.Assign(text.data(), text.size()));
        ASSERT_TRUE(store->AddCredential(agent.handle, credential));
        // Later writes, so that the log holds frames after the one with the password.
        CFilterRecord filter;
        filter.method = "INVITE";
        ASSERT_TRUE(store->AddFilter(agent.handle, filter));
        ASSERT_TRUE(store->SaveActivity({{agent.handle, 1700000600, 0, 0}}, {}));
        std::map<std::string, std::string> before = FolderBytes(dir.Path());
        // Looks through all files of the folder because the password may sit in the log and not
        // yet in the database.
        bool stored = false;
        for (const auto& file : before)
            stored = stored || file.second.find(password) != std::string::npos;
        ASSERT_TRUE(stored) << "the password must be found where it is, or its absence shows nothing";

        // The folder is read again right after this call with the store still open, so no
        // checkpoint made at closing can help the removal.
        ASSERT_TRUE(c.remove(*store, agent, credential)) << store->LastError();
        std::map<std::string, std::string> after = FolderBytes(dir.Path());
        EXPECT_TRUE(after.count("agentd.db-wal") && after.count("agentd.db-shm")) << "read while the store is open";
        for (const auto& file : after) {
            EXPECT_EQ(std::string::npos, file.second.find(password)) << file.first;
            // The umask is 0 here and strips no permission bits, so 0600 has to come from the
            // store itself. The check covers the database, the log and its index alike.
            EXPECT_EQ(0600u, Mode(dir.Path() + "/" + file.first)) << file.first;
        }
    }
    ::umask(umaskBefore);
}

// Only init makes a store; every other opening takes a store that is there and ours, and leaves anything else
// as it found it, byte for byte, with nothing beside it.
TEST(StoreOpening, AnExistingStoreMustBeThereAndOurs)
{
    // A case puts something at the path, or nothing, and names the part of the message that must
    // result. make returns false when the preparation itself went wrong, which stops the test
    // before the opening is judged.
    struct CCase {
        const char* name;
        std::function<bool(const std::string&)> make;
        std::string problem;
    } cases[] = {
        {"missing", [](const std::string&) { return true; }, " is missing"},
        {"zero bytes", [](const std::string& path) { return WriteFile(path, ""); }, " is empty (0 bytes)"},
        {"text", [](const std::string& path) { return WriteFile(path, std::string(4096, 'x')); },
         " is not an SQLite database"},
        {"shorter than a header", [](const std::string& path) { return WriteFile(path, "SQLite format 3"); },
         " is not an SQLite database"},
        {"a damaged header",
         [](const std::string& path) {
             // The length 16 takes in the literal's closing zero, which completes the mark SQLite
             // files begin with; the case above writes 15 bytes without it. This file therefore
             // passes as SQLite at first sight and fails once the rest of the header is read.
             return WriteFile(path, std::string("SQLite format 3", 16) + std::string(4096, '\xff'));
         },
         "cannot read "},
        {"an empty database", [](const std::string& path) { return WriteSqlite(path, "PRAGMA user_version=7"); },
         " is an empty database (no tables)"},
        {"another program's", [](const std::string& path) {
             // It has a hosts table as a real store does, so that name alone must not be enough;
             // the missing meta table gives it away.
             return WriteSqlite(path, "CREATE TABLE hosts(x); CREATE TABLE notes(y)");
         }, " is not a vell-agentd store (it has no table meta)"},
        {"a newer version", [](const std::string& path) {
             std::string error;
             std::string newer = "PRAGMA user_version = " + std::to_string(SqliteStoreSchemaVersion() + 1);
             // The store made here is a temporary that lives to the end of the return statement,
             // so it is still open while the version is raised and closed before the folder is
             // recorded.
             return OpenSqliteStore(path, error) != nullptr && WriteSqlite(path, newer.c_str());
         }, " has schema " + std::to_string(SqliteStoreSchemaVersion() + 1) + ", this vell-agentd reads up to " +
                std::to_string(SqliteStoreSchemaVersion()) + ": install a newer vell-agentd"},
        {"an earlier release's store without its version", [](const std::string& path) {
             // The meta table stays and just its version row goes, which sets this case apart from
             // another program's database: the message names the version, not the table.
             return WriteFirstSchemaStore(path) && WriteSqlite(path, "DELETE FROM meta WHERE key = 'schema'");
         }, " is not a vell-agentd store (it has no schema version)"},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.name);
        CTempDir dir;
        std::string path = dir.Path() + "/agentd.db", error;
        ASSERT_TRUE(c.make(path));
        std::map<std::string, std::string> before = FolderBytes(dir.Path());
        EXPECT_FALSE(OpenSqliteStore(path, error, EStoreOpening::ExistingOnly));
        EXPECT_NE(std::string::npos, error.find(c.problem)) << error;
        EXPECT_NE(std::string::npos, error.find(path)) << error;
        // The maps hold names as well as bytes, so a log, index or copy left beside the file fails
        // this too. For the missing store both must be empty, which shows that the refused opening
        // created nothing.
        EXPECT_EQ(before, FolderBytes(dir.Path()));
    }
}

// A column the tests' schema steps add, as a later release's first real step might.
const char* const kAddHostNote = "ALTER TABLE hosts ADD COLUMN note TEXT NOT NULL DEFAULT ''";

// Every file of the folder but those of an open database's log.
std::set<std::string> FileNames(const std::string& dir)
{
    // The names come from FolderBytes unfiltered, so the -wal and -shm files of an open store are
    // among them; callers that compare the whole set list them.
    std::set<std::string> names;
    for (const auto& file : FolderBytes(dir))
        names.insert(file.first);
    return names;
}

// What the earlier release's store holds (tests/agentd/data/schema1.sql), checked whole.
void ExpectFirstSchemaContent(IAgentStore& store)
{
    std::vector<CHostState> hosts;
    ASSERT_TRUE(store.Load(hosts)) << store.LastError();
    // A failed assertion returns from this helper alone and the calling test goes on. The checks
    // below index into the vectors, so each size is asserted before its elements are read.
    ASSERT_EQ(2u, hosts.size());
    // Relies on Load returning alice-pc before bob-pc.
    const CHostState& alice = hosts[0];
    EXPECT_EQ("alice-pc", alice.host.name);
    EXPECT_EQ("02:1A:2B:3C:4D:5E", alice.host.mac);
    EXPECT_EQ("192.168.1.255:9", alice.host.wake);
    EXPECT_TRUE(TokenMatches(alice.host.tokenHash, "alice-token", 11)) << "the pairing still holds";
    EXPECT_EQ(1700000200, alice.host.lastWake);
    ASSERT_EQ(1u, alice.documents.size());
    EXPECT_EQ(65537u, alice.documents[0].handle);
    EXPECT_EQ("SIP/2.0 486 Busy Here\r\nContent-Length: 0\r\n\r\n", alice.documents[0].text);
    EXPECT_EQ(21u, alice.documents[0].startLineLength);
    // The header length starts at the line end that closes the start line: 2 bytes for it, 17 for
    // the Content-Length field and 4 for the two line ends after it give 23. With the 21 of the
    // start line that is the whole text of 44 bytes.
    EXPECT_EQ(23u, alice.documents[0].headerLength);
    ASSERT_EQ(1u, alice.agents.size());
    const CAgentRecord& agent = alice.agents[0];
    EXPECT_EQ(65538u, agent.handle);
    EXPECT_EQ(std::string("v\0e\0l\0l\0", 8), agent.name);
    EXPECT_EQ(1u, agent.arg0);
    EXPECT_TRUE(agent.started);
    EXPECT_EQ(1u, agent.mode);
    EXPECT_EQ(1700003600, agent.activity.registeredUntil);
    EXPECT_EQ(1700000100, agent.activity.lastInvite);
    ASSERT_EQ(1u, agent.generators.size());
    const CGeneratorRecord& generator = agent.generators[0];
    EXPECT_EQ(65539u, generator.handle);
    EXPECT_EQ("127.0.0.1", generator.address);
    EXPECT_EQ(5060u, generator.port);
    EXPECT_EQ(0u, generator.text.find("REGISTER sip:vell.test SIP/2.0\r\n"));
    EXPECT_EQ(3600u, generator.retransmitInterval);
    EXPECT_EQ(30u, generator.natKeepaliveInterval);
    ASSERT_EQ(1u, agent.credentials.size());
    const CCredentialRecord& credential = agent.credentials[0];
    EXPECT_EQ(65541u, credential.handle);
    EXPECT_TRUE(credential.text.Equals("alices3cret-Zq8x", 16));
    EXPECT_EQ(5u, credential.userNameLength);
    // The stored text has 16 bytes: 5 for "alice" and 11 for "s3cret-Zq8x".
    EXPECT_EQ(11u, credential.passwordLength);
    ASSERT_EQ(1u, agent.filters.size());
    EXPECT_EQ(65537u, agent.filters[0].document);
    EXPECT_EQ(4u, agent.filters[0].actionWord1);
    EXPECT_EQ("INVITE", agent.filters[0].method);
    EXPECT_EQ("bob-pc", hosts[1].host.name);
    EXPECT_TRUE(TokenMatches(hosts[1].host.tokenHash, "bob-token", 9));
    EXPECT_TRUE(hosts[1].agents.empty());
}

// A state written before schema versions opens with this program at its version, everything in it, and goes on
// giving handles past every one given then (65540 was given and freed).
TEST(StoreSchema, AnEarlierReleasesStoreOpensWithEveryHostAgentAndCredential)
{
    CTempDir dir;
    std::string path = dir.Path() + "/agentd.db", error;
    ASSERT_TRUE(WriteFirstSchemaStore(path));
    std::unique_ptr<IAgentStore> store = OpenSqliteStore(path, error, EStoreOpening::ExistingOnly);
    ASSERT_TRUE(store) << error;
    ExpectFirstSchemaContent(*store);
    CAgentRecord added;
    ASSERT_TRUE(store->AddAgent(1, added));
    // The counter goes on from the stored next_handle. Taking the lowest free number would give
    // 65540, which was freed and may still be known to someone.
    EXPECT_EQ(65543u, added.handle);
    // Takes the extra agent away again, because the second content check below expects alice to
    // have exactly one.
    ASSERT_TRUE(store->Remove(added.handle));
    EXPECT_EQ((std::set<std::string>{"agentd.db", "agentd.db-shm", "agentd.db-wal"}), FileNames(dir.Path()))
        << "no copy is left";
    store.reset();
    EXPECT_EQ(std::to_string(SqliteStoreSchemaVersion()), Query(path, "PRAGMA user_version"));
    // This is the one key left, so the old row named schema is gone and user_version alone tells
    // the version.
    EXPECT_EQ("next_handle", Query(path, "SELECT key FROM meta")) << "the version is kept in one place";
    store = OpenSqliteStore(path, error, EStoreOpening::ExistingOnly);
    ASSERT_TRUE(store) << "and opens again as a store of this version: " << error;
    ExpectFirstSchemaContent(*store);
}

// The daemon started on that state restores every host with its agent and credential, and starts what ran.
class FirstSchemaState : public DaemonFixture {};

TEST_F(FirstSchemaState, TheDaemonRestoresEveryHostAgentAndCredential)
{
    // The fixture's store is closed before its files are unlinked; an open connection would go on
    // using the deleted files.
    m_store.reset();
    std::string path = StorePath(m_state), error;
    // The log and its index go with the database, since a leftover log must not be paired with the
    // new file of the same name. A file that is not there makes unlink fail, which is ignored.
    for (const char* suffix : {"", "-wal", "-shm"})
        ::unlink((path + suffix).c_str());
    ASSERT_TRUE(WriteFirstSchemaStore(path));
    m_store = OpenSqliteStore(path, error, EStoreOpening::ExistingOnly);
    ASSERT_TRUE(m_store) << error;
    StartDaemon();
    std::vector<std::string> lines = LogLines();
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "restored 2 hosts, 1 agents, 1 of them started"));
    ASSERT_TRUE(m_daemon->Host("bob-pc"));
    std::shared_ptr<CHostAgents> alice = m_daemon->Authenticate("alice-pc", "alice-token", 11);
    ASSERT_TRUE(alice) << "alice's pairing token still logs in";
    // The cast holds because the fixture's daemon runs on fake backends; it is unchecked, so
    // another backend type here would be undefined behaviour.
    CFakeNetAgent* backend = static_cast<CFakeNetAgent*>(alice->Backend());
    CRecordingAgent::CLedger held = backend->Held();
    EXPECT_EQ(1u, held.documents.size());
    EXPECT_EQ(1u, held.agents.size());
    EXPECT_EQ(1u, held.generators.size());
    EXPECT_EQ(1u, held.credentials.size());
    EXPECT_EQ(1u, held.filters.size());
    EXPECT_EQ(1u, held.started.size());
    // The ledger gives the number of credentials held, so the text is taken from the recorded
    // calls. Each matching call overwrites the flag, and the last one decides.
    bool credentialGiven = false;
    for (const CRecordingAgent::CCall& call : backend->Calls())
        if (call.op == CRecordingAgent::kSipAgentAddCredential)
            credentialGiven = CredentialText(call) == "alices3cret-Zq8x";
    EXPECT_TRUE(credentialGiven) << "the backend answers Digest with the stored password";
    AgentStatus status{};
    // 65538 is the agent's handle in the old store, so a client that kept it across the restart
    // still reaches its agent.
    EXPECT_EQ(S_OK, alice->GetStatus(65538, status)) << "under the handle the plug-in was given";
}

// An upgrade: a store of the earlier release, opened by a program one step further, runs the step, reaches
// version 2 with everything still there and the copy gone, and has the schema a new store of that program has.
TEST(StoreSchema, AnUpgradeRunsItsStepsAndEndsLikeANewStore)
{
    CTempDir dir;
    std::string path = dir.Path() + "/agentd.db", error;
    ASSERT_TRUE(WriteFirstSchemaStore(path));
    // A program's schema version is one more than its number of steps: one step takes version 1 to
    // 2, two reach 3, and an empty list stays at 1.
    std::unique_ptr<IAgentStore> store = OpenSqliteStoreWithSteps(path, {kAddHostNote}, error,
                                                                  EStoreOpening::ExistingOnly);
    ASSERT_TRUE(store) << error;
    ExpectFirstSchemaContent(*store);
    EXPECT_FALSE(FileNames(dir.Path()).count("agentd.db.pre-v2")) << "the copy goes once the upgrade committed";
    EXPECT_EQ("1", SqliteStoreSetting(*store, "foreign_keys")) << "off for the steps alone";
    store.reset();
    EXPECT_EQ("2", Query(path, "PRAGMA user_version"));
    EXPECT_EQ("", Query(path, "SELECT note FROM hosts WHERE name = 'bob-pc'"));
    // Query also returns "" for an unknown column, so the empty note above proves something just
    // together with this count.
    EXPECT_EQ("1", Query(path, "SELECT count(*) FROM pragma_table_info('hosts') WHERE name = 'note'"));

    std::string fresh = dir.Path() + "/fresh.db";
    // The store is a temporary, closed again when this statement ends, so the queries below read a
    // finished file.
    ASSERT_TRUE(OpenSqliteStoreWithSteps(fresh, {kAddHostNote}, error)) << error;
    EXPECT_EQ("2", Query(fresh, "PRAGMA user_version"));
    // Adding a column edits the CREATE text SQLite keeps, so comparing that text shows any
    // difference between an upgraded table and a new one. Sorting by name keeps the order of
    // creation out of it.
    const std::string schema = "SELECT sql FROM sqlite_master ORDER BY name";
    EXPECT_EQ(Query(fresh, schema), Query(path, schema));
    // Compares the keys and not their values, since next_handle has moved on in the store that
    // already gave handles.
    EXPECT_EQ(Query(fresh, "SELECT key FROM meta ORDER BY key"), Query(path, "SELECT key FROM meta ORDER BY key"));
}

// An upgrade that cannot finish leaves the store as it was, byte for byte, with a private copy beside it that
// the earlier release opens whole; the next try with steps that work removes it. The copy is made by the store
// alone: a link planted at its name stops the upgrade instead of receiving the credentials.
TEST(StoreSchema, AFailedUpgradeLeavesTheStoreAsItWasAndItsCopyRestorable)
{
    struct CCase {
        const char* name;
        // In the first two cases the opening step works and the second one spoils the result, so a
        // change already made has to be rolled back. Foreign keys are off while steps run, so
        // deleting the host raises no error by itself; the orphaned agents have to be found before
        // the commit.
        std::vector<std::string> steps;
        const char* problem;
        bool copyKept;
    } cases[] = {
        {"a step that fails", {kAddHostNote, "ALTER TABLE nowhere ADD COLUMN x INTEGER"},
         "step 2 to 3 failed: no such table: nowhere; the store is as it was, and so is its copy ", true},
        {"a step that leaves agents without their host", {kAddHostNote, "DELETE FROM hosts WHERE name = 'alice-pc'"},
         " pointing at a missing row of hosts; the store is as it was, and so is its copy ", true},
        {"a link at the copy's name", {kAddHostNote, "ALTER TABLE agents ADD COLUMN note TEXT"},
         "cannot keep a copy in ", false},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.name);
        CTempDir dir;
        // The copy is named after the version aimed at, and two steps from version 1 aim at 3.
        std::string path = dir.Path() + "/agentd.db", copy = path + ".pre-v3", planted = dir.Path() + "/planted";
        ASSERT_TRUE(WriteFirstSchemaStore(path));
        if (!c.copyKept) {
            ASSERT_TRUE(WriteFile(planted, "not yours"));
            ASSERT_EQ(0, ::symlink(planted.c_str(), copy.c_str()));
        }
        std::map<std::string, std::string> before = FolderBytes(dir.Path());
        std::string error;
        EXPECT_FALSE(OpenSqliteStoreWithSteps(path, c.steps, error, EStoreOpening::ExistingOnly));
        EXPECT_NE(std::string::npos, error.find("cannot upgrade " + path + " from schema 1 to 3: ")) << error;
        EXPECT_NE(std::string::npos, error.find(c.problem)) << error;
        std::map<std::string, std::string> after = FolderBytes(dir.Path());
        EXPECT_EQ(before["agentd.db"], after["agentd.db"]);
        EXPECT_FALSE(after.count("agentd.db-wal")) << "nothing of the upgrade waits in a log";
        if (!c.copyKept) {
            // The target's contents are unchanged, so the store did not write its copy through the
            // link.
            EXPECT_EQ("not yours", FileBytes(planted));
        }
        EXPECT_EQ(c.copyKept, after.count("agentd.db.pre-v3") == 1);
        if (c.copyKept) {
            EXPECT_NE(std::string::npos, error.find(copy)) << error;
            EXPECT_EQ(0600u, Mode(copy));
            // Restored in place of the store, the copy is the earlier release's store, whole.
            CTempDir restoredDir;
            std::string restored = restoredDir.Path() + "/agentd.db";
            // Moves the copy into a folder of its own, so what is opened next depends on nothing
            // left beside the original.
            ASSERT_EQ(0, ::rename(copy.c_str(), restored.c_str()));
            // The earlier release kept its version in the meta table and left user_version at 0,
            // so 0 here shows that the copy was taken before any upgrade.
            EXPECT_EQ("0", Query(restored, "PRAGMA user_version")) << "the copy is the store as it was";
            std::unique_ptr<IAgentStore> store = OpenSqliteStore(restored, error, EStoreOpening::ExistingOnly);
            ASSERT_TRUE(store) << error;
            ExpectFirstSchemaContent(*store);
            // The rename above took the copy away, and the retry below has to meet a leftover one.
            // A hard link puts the name back while the restored file keeps its own.
            ASSERT_EQ(0, ::link(restored.c_str(), copy.c_str())) << "the copy back where the upgrade left it";
        } else {
            ::unlink(copy.c_str());
        }
        // The retry uses the same file that the failed upgrade touched. Its first step adds the
        // note column again, which SQLite would reject as a duplicate had the failed attempt left
        // the column in place.
        std::unique_ptr<IAgentStore> store =
            OpenSqliteStoreWithSteps(path, {kAddHostNote, "ALTER TABLE agents ADD COLUMN note TEXT"}, error,
                                     EStoreOpening::ExistingOnly);
        ASSERT_TRUE(store) << error;
        ExpectFirstSchemaContent(*store);
        EXPECT_FALSE(FileNames(dir.Path()).count("agentd.db.pre-v3")) << "the copy goes once the upgrade committed";
        store.reset();
        EXPECT_EQ("3", Query(path, "PRAGMA user_version"));
    }
}

// A store of a newer schema than the program's, whichever way it is opened (init's way too), is refused with
// what to do and left as it was: nothing is upgraded down or written.
TEST(StoreSchema, ANewerSchemaIsRefusedAndLeftAsItWas)
{
    // make builds the store, and programSteps are the steps known to the program that then opens
    // it. Their number sets the highest version it can read.
    struct CCase {
        const char* name;
        std::function<bool(const std::string&)> make;
        std::vector<std::string> programSteps;
        const char* problem;
    } cases[] = {
        {"a store two steps on, for a program one step on",
         [](const std::string& path) {
             std::string error;
             return OpenSqliteStoreWithSteps(path, {kAddHostNote, "ALTER TABLE agents ADD COLUMN note TEXT"},
                                             error) != nullptr;
         },
         {kAddHostNote}, " has schema 3, this vell-agentd reads up to 2: install a newer vell-agentd"},
        {"an earlier release's store claiming a later version",
         [](const std::string& path) {
             // Changes the version where the earlier release kept it, in meta, while user_version
             // stays 0. The refusal must therefore come from the old row as well as from the new
             // setting.
             return WriteFirstSchemaStore(path) && WriteSqlite(path, "UPDATE meta SET value = 2 WHERE key = 'schema'");
         },
         {}, " has schema 2, this vell-agentd reads up to 1: install a newer vell-agentd"},
    };
    for (const CCase& c : cases)
        for (EStoreOpening opening : {EStoreOpening::ExistingOnly, EStoreOpening::CreateIfMissing}) {
            SCOPED_TRACE(std::string(c.name) + (opening == EStoreOpening::ExistingOnly ? "" : ", opened by init"));
            CTempDir dir;
            std::string path = dir.Path() + "/agentd.db", error;
            ASSERT_TRUE(c.make(path));
            std::map<std::string, std::string> before = FolderBytes(dir.Path());
            EXPECT_FALSE(OpenSqliteStoreWithSteps(path, c.programSteps, error, opening));
            // A position of 0 means the message begins with the path, which the problem text then
            // continues.
            EXPECT_EQ(0u, error.find(path)) << error;
            EXPECT_NE(std::string::npos, error.find(c.problem)) << error;
            EXPECT_EQ(before, FolderBytes(dir.Path()));
        }
}

// Two programs starting at once on an older store upgrade it once: the second finds it done under the lock.
TEST(StoreSchema, ProgramsOpeningAnOlderStoreAtOnceUpgradeItOnce)
{
    CTempDir dir;
    std::string path = dir.Path() + "/agentd.db";
    ASSERT_TRUE(WriteFirstSchemaStore(path));
    constexpr int kPrograms = 4;
    // Sized before the threads start, so each writes its own element without a lock and nothing is
    // moved under the others.
    std::vector<std::string> errors(kPrograms);
    std::vector<std::thread> programs;
    std::atomic<int> ready{0};
    for (int i = 0; i < kPrograms; ++i)
        programs.emplace_back([&, i] {
            ++ready;
            // Each thread counts itself in and spins until all four are there, so the openings
            // start as close together as they can and really compete for the upgrade.
            while (ready.load() < kPrograms)
                std::this_thread::yield();
            std::unique_ptr<IAgentStore> store =
                OpenSqliteStoreWithSteps(path, {kAddHostNote}, errors[i], EStoreOpening::ExistingOnly);
            // The word replaces whatever the element held, so the check after the joins sees
            // either "opened" or the reason for the failure. A thread that ran the step a second
            // time would fail on the duplicate column and show that error.
            if (store)
                errors[i] = "opened";
        });
    // All threads are joined before their results are read, and by then each has closed its store.
    for (std::thread& program : programs)
        program.join();
    for (const std::string& error : errors)
        EXPECT_EQ("opened", error);
    EXPECT_EQ("2", Query(path, "PRAGMA user_version"));
}

}  // namespace
