// The record of who called a sleeping host: reading the caller out of a From value, folding calls into the
// record under its bounds (a fake clock), the store's table (kept through an upgrade, gone with the host), and the
// fetch that deletes only what the host has confirmed.
#include "agentd/MissedCalls.h"
#include "tests/agentd/DaemonFixture.h"

#include <sqlite3.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace {

using namespace Agentd;

// A record of calls at one moment, first and last alike. Id 0 is what a caller not yet in the
// store carries; the merge cases expect it on new records.
CMissedCallRecord Call(const std::string& uri, int64_t at, uint32_t attempts = 1, const std::string& name = "",
                       int64_t id = 0)
{
    CMissedCallRecord r;
    r.id = id;
    r.uri = uri;
    r.displayName = name;
    r.first = r.last = at;
    r.attempts = attempts;
    return r;
}

// A parameter inside the brackets belongs to the URI and is kept (user=phone); without brackets,
// what follows the semicolon belongs to the header and is cut off (tag=a1).
TEST(MissedCallCaller, ReadsTheUriAndTheDisplayNameOfAFromValue)
{
    // The expected name is cut from this one with Remote::kMaxCallerBytes, so the row follows a
    // change of the bound as long as that stays below 600.
    const std::string longName(600, 'n');
    struct {
        const char* name;
        std::string from;
        bool ok;
        std::string uri, displayName;
    } cases[] = {
        {"quoted name", "\"Bob\" <sip:bob@example.com>;tag=a1", true, "sip:bob@example.com", "Bob"},
        {"bare name", "Bob <sip:bob@example.com>;tag=a1", true, "sip:bob@example.com", "Bob"},
        {"no name", "<sip:bob@example.com>;tag=a1", true, "sip:bob@example.com", ""},
        {"no brackets", "sip:bob@example.com;tag=a1", true, "sip:bob@example.com", ""},
        {"escaped quotes", "\"B\\\"ob\" <sip:bob@example.com>", true, "sip:bob@example.com", "B\"ob"},
        {"URI parameters kept", "<sip:+4930123@example.com;user=phone>", true, "sip:+4930123@example.com;user=phone",
         ""},
        {"a name past the bound", "\"" + longName + "\" <sip:bob@example.com>", true, "sip:bob@example.com",
         longName.substr(0, Remote::kMaxCallerBytes)},
        {"empty", "", false, "", ""},
        {"no URI at all", "\"Bob\"", false, "", ""},
        {"unclosed bracket", "\"Bob\" <sip:bob@example.com", false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled beforehand, so that the refused values show that both outputs are emptied and not
        // left as they were.
        std::string uri = "left", displayName = "over";
        EXPECT_EQ(c.ok, ParseCaller(c.from, uri, displayName));
        EXPECT_EQ(c.uri, uri);
        EXPECT_EQ(c.displayName, displayName);
    }
}

// MergeMissedCalls answers with two lists: the records to save, and the ids of stored records to
// delete. A record that stays as it was is in neither, as carol shows when dave pushes bob out.
TEST(MissedCallMerge, FoldsCallsPerCallerAndDropsTheOldestPastTheBounds)
{
    const int64_t now = 1000000;
    CMissedCallLimits limits;
    // Two callers, so that a third is already one too many.
    limits.callers = 2;
    limits.maxAgeSeconds = 100;
    // Bob was last heard 50 s ago and carol 20 s ago, so with dave calling now it is bob, id 7,
    // who goes. With dave's call 60 s old, dave is the oldest himself and is dropped without ever
    // being saved, which leaves both lists empty.
    const CMissedCallRecord bob = Call("sip:bob@x", now - 50, 2, "Bob", 7);
    const CMissedCallRecord carol = Call("sip:carol@x", now - 20, 1, "", 8);
    struct CCase {
        const char* name;
        std::vector<CMissedCallRecord> stored, calls;
        // Whole records as they are to be saved. Bob with 2 attempts and 3 more calls becomes 5
        // under his old id, his first time kept and his last moved to now. Attempts stop at
        // 0xFFFFFFFF instead of wrapping around to a small number.
        std::vector<CMissedCallRecord> changed;
        // Ids of stored records only. With a limit of 100 s, a caller last heard 101 s ago is
        // listed and one at exactly 100 s is not.
        std::vector<int64_t> removed;
    } cases[] = {
        {"a first caller", {}, {Call("sip:bob@x", now, 1, "Bob")}, {Call("sip:bob@x", now, 1, "Bob")}, {}},
        {"the same caller again", {bob}, {Call("sip:bob@x", now, 3)},
         {[&] { CMissedCallRecord r = bob; r.last = now; r.attempts = 5; return r; }()}, {}},
        {"a new display name wins", {bob}, {Call("sip:bob@x", now, 1, "Robert")},
         {[&] { CMissedCallRecord r = bob; r.last = now; r.attempts = 3; r.displayName = "Robert"; return r; }()},
         {}},
        {"one caller too many: the least recent goes", {bob, carol}, {Call("sip:dave@x", now)},
         {Call("sip:dave@x", now)}, {7}},
        {"the least recent may be the new call", {bob, carol}, {Call("sip:dave@x", now - 60)}, {}, {}},
        {"past the age limit", {Call("sip:old@x", now - 101, 1, "", 3), carol}, {}, {}, {3}},
        {"at the age limit stays", {Call("sip:old@x", now - 100, 1, "", 3)}, {}, {}, {}},
        {"attempts saturate", {Call("sip:bob@x", now, 0xFFFFFFFFu, "", 9)}, {Call("sip:bob@x", now, 2)},
         {Call("sip:bob@x", now, 0xFFFFFFFFu, "", 9)}, {}},
        {"unknown callers share a record", {}, {Call("", now), Call("", now)}, {Call("", now, 2)}, {}},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<CMissedCallRecord> changed;
        std::vector<int64_t> removed;
        MergeMissedCalls(c.stored, c.calls, now, limits, changed, removed);
        // Has to stop the test here: the loop below indexes both lists by the length of one.
        ASSERT_EQ(c.changed.size(), changed.size());
        for (size_t i = 0; i < changed.size(); ++i) {
            EXPECT_EQ(c.changed[i].id, changed[i].id);
            EXPECT_EQ(c.changed[i].uri, changed[i].uri);
            EXPECT_EQ(c.changed[i].displayName, changed[i].displayName);
            EXPECT_EQ(c.changed[i].first, changed[i].first);
            EXPECT_EQ(c.changed[i].last, changed[i].last);
            EXPECT_EQ(c.changed[i].attempts, changed[i].attempts);
        }
        // Compared as vectors, so the order of the ids counts too.
        EXPECT_EQ(c.removed, removed);
    }
}

// A real store and a clock the test moves.
class MissedCallBook : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        m_path = m_dir.Path() + "/agentd.db";
        m_store = OpenSqliteStore(m_path, error);
        // Must end the set-up on failure, as the hosts are added through this pointer next.
        ASSERT_TRUE(m_store) << error;
        m_alice = AddHost("alice-pc");
        m_bob = AddHost("bob-pc");
        // Small enough for a test to overrun with four callers. Both limits are set before the
        // book is built with them.
        m_limits.callers = 3;
        m_limits.maxAgeSeconds = 7 * 86400;
        // The clock is a callback that reads m_now, so a test makes time pass for the book by
        // adding to that member.
        m_book.reset(new CMissedCallBook(*m_store, m_limits, [this] { return m_now; }, m_log));
    }
    int64_t AddHost(const std::string& name)
    {
        CHostRecord host;
        host.name = name;
        host.mac = "02:00:00:00:00:01";
        host.wake = "127.0.0.1:9";
        host.tokenHash = std::string(32, 't');
        std::string error;
        EXPECT_TRUE(m_store->AddHost(host, error)) << error;
        // The store fills in the id in the record it is handed; the book's calls name a host by
        // it.
        return host.id;
    }
    // Reads the table directly, past the book, so notes still waiting in memory do not show up
    // here. That is how the tests tell noted from stored.
    std::vector<CMissedCallRecord> Stored(int64_t host)
    {
        std::vector<CMissedCallRecord> calls;
        EXPECT_TRUE(m_store->LoadMissedCalls(host, calls)) << m_store->LastError();
        return calls;
    }
    // Keeps the order, so comparing the result checks the sequence of the records as well.
    std::vector<std::string> Uris(const std::vector<CMissedCallRecord>& calls)
    {
        std::vector<std::string> uris;
        for (const CMissedCallRecord& c : calls)
            uris.push_back(c.uri);
        return uris;
    }

    // Members are destroyed from the last to the first: the book goes before the log, the clock's
    // value and the store it was given, and the directory goes after the store whose file lies in
    // it.
    CTempDir m_dir;
    std::string m_path;
    std::unique_ptr<IAgentStore> m_store;
    int64_t m_alice = 0, m_bob = 0;
    // A fixed start, from which the times expected below are counted: a call after m_now += 60 is
    // stored as 1700000060.
    int64_t m_now = 1700000000;
    CMissedCallLimits m_limits;
    std::vector<std::string> m_lines;
    // Log lines are collected here, so that a test can check that nothing was logged.
    CLog m_log{[this](const std::string& line) { m_lines.push_back(line); }};
    std::unique_ptr<CMissedCallBook> m_book;
};

TEST_F(MissedCallBook, KeepsEachHostsCallersUntilTheHostConfirmsThem)
{
    m_book->Note(m_alice, "alice-pc", "\"Bob\" <sip:bob@example.com>;tag=1");
    m_now += 60;
    m_book->Note(m_alice, "alice-pc", "\"Bob\" <sip:bob@example.com>;tag=2");
    m_book->Note(m_bob, "bob-pc", "<sip:carol@example.com>;tag=3");
    EXPECT_TRUE(Stored(m_alice).empty()) << "notes wait for the flush";
    m_book->Flush();
    EXPECT_EQ(0u, m_book->Pending());
    std::vector<CMissedCallRecord> alice = Stored(m_alice);
    ASSERT_EQ(1u, alice.size());
    EXPECT_EQ("sip:bob@example.com", alice[0].uri);
    EXPECT_EQ("Bob", alice[0].displayName);
    // Two notes became one record although their tags differ: the caller's URI is what they are
    // folded by.
    EXPECT_EQ(2u, alice[0].attempts);
    EXPECT_EQ(1700000000, alice[0].first);
    EXPECT_EQ(1700000060, alice[0].last);
    EXPECT_EQ(std::vector<std::string>{"sip:carol@example.com"}, Uris(Stored(m_bob)));

    // A call noted after the flush is in the fetch; a fetch that names nothing taken deletes nothing.
    m_book->Note(m_alice, "alice-pc", "<sip:dave@example.com>");
    std::vector<CMissedCallRecord> page;
    // Mark 0 confirms nothing, so this fetch only reads.
    ASSERT_EQ(S_OK, m_book->Fetch(m_alice, 0, 32, page));
    EXPECT_EQ((std::vector<std::string>{"sip:bob@example.com", "sip:dave@example.com"}), Uris(page));
    // Dave is in the table without a call of Flush: the fetch has written the waiting notes
    // itself.
    EXPECT_EQ(2u, Stored(m_alice).size());
    // Bob calls again before the host confirms: he stays, with every attempt, under a newer id.
    m_book->Note(m_alice, "alice-pc", "\"Bob\" <sip:bob@example.com>");
    m_book->Flush();
    // Confirms up to dave, the last record of the page. Dave is deleted, while bob's new call has
    // moved him to an id above the mark. Had he kept his old id, this confirmation would have
    // deleted a call the host never saw.
    ASSERT_EQ(S_OK, m_book->Fetch(m_alice, page.back().id, 32, page));
    ASSERT_EQ(1u, page.size());
    EXPECT_EQ("sip:bob@example.com", page[0].uri);
    // The 2 attempts the host was already shown and the 1 since: a confirmed mark does not reset
    // the count of a record that stays.
    EXPECT_EQ(3u, page[0].attempts);
    ASSERT_EQ(S_OK, m_book->Fetch(m_alice, page.back().id, 32, page));
    EXPECT_TRUE(page.empty());
    EXPECT_TRUE(Stored(m_alice).empty());
    EXPECT_EQ(1u, Stored(m_bob).size()) << "another host's calls are its own";

    // Pages: at most max records, oldest first, the next page after the mark.
    for (const char* caller : {"<sip:a@x>", "<sip:b@x>", "<sip:c@x>"}) {
        // A second apart and flushed one by one, so that a, b and c have the same order by time
        // and by id.
        m_now += 1;
        m_book->Note(m_alice, "alice-pc", caller);
        m_book->Flush();
    }
    ASSERT_EQ(S_OK, m_book->Fetch(m_alice, 0, 2, page));
    EXPECT_EQ((std::vector<std::string>{"sip:a@x", "sip:b@x"}), Uris(page));
    // The mark is b's id, so this one call confirms the first page and asks for the second.
    ASSERT_EQ(S_OK, m_book->Fetch(m_alice, page.back().id, 2, page));
    EXPECT_EQ(std::vector<std::string>{"sip:c@x"}, Uris(page));
}

TEST_F(MissedCallBook, HoldsNoMoreCallersNorOlderOnesThanItsLimits)
{
    // A flood of distinct callers between two flushes: the latest three are kept, in memory as in the store.
    for (int i = 0; i < 50; ++i) {
        // Each call gets a second of its own, which leaves no tie over which three are the latest.
        m_now += 1;
        m_book->Note(m_alice, "alice-pc", "<sip:caller" + std::to_string(i) + "@x>");
    }
    // Checked before any flush: the bound has to hold for the notes in memory too, or a flood
    // could grow them until the next flush.
    EXPECT_EQ(3u, m_book->Pending());
    m_book->Flush();
    EXPECT_EQ((std::vector<std::string>{"sip:caller47@x", "sip:caller48@x", "sip:caller49@x"}),
              Uris(Stored(m_alice)));
    m_now += 10;
    m_book->Note(m_alice, "alice-pc", "<sip:late@x>");
    m_book->Flush();
    // The three stored callers and the late one make four, so caller47, the least recent, has to
    // leave.
    EXPECT_EQ((std::vector<std::string>{"sip:caller48@x", "sip:caller49@x", "sip:late@x"}), Uris(Stored(m_alice)));

    // A week later, with no call since, nothing is left to fetch, and the store holds none of it.
    m_now += m_limits.maxAgeSeconds + 11;
    std::vector<CMissedCallRecord> page;
    // The latest call is now 604811 s old against a limit of 604800 s. Mark 0 confirms nothing and
    // there was no flush, so it is the fetch that removes the records, for their age alone.
    ASSERT_EQ(S_OK, m_book->Fetch(m_alice, 0, 32, page));
    EXPECT_TRUE(page.empty());
    EXPECT_TRUE(Stored(m_alice).empty());
}

// At the removal one call is in the table and one still waits in the book. The host is removed
// through the store, so the book is not told and finds out only at its next flush.
TEST_F(MissedCallBook, AHostUnpairedTakesItsCallersWithItEvenThoseInFlight)
{
    m_book->Note(m_alice, "alice-pc", "<sip:bob@secret-caller.example>");
    m_book->Flush();
    m_book->Note(m_alice, "alice-pc", "<sip:carol@x>");
    std::string error;
    ASSERT_TRUE(m_store->RemoveHost("alice-pc", error)) << error;
    EXPECT_TRUE(Stored(m_alice).empty());
    m_book->Flush();
    EXPECT_TRUE(Stored(m_alice).empty()) << "a note of a host gone meanwhile is not stored";
    // Losing such a note is normal and must not be logged. The message after << is evaluated only
    // on failure, so front() is not called on an empty vector.
    EXPECT_TRUE(m_lines.empty()) << m_lines.front();
    // And the caller's URI is in no file of the store.
    m_store.reset();
    // A deleted row's bytes can linger in an SQLite file's free space or in its write-ahead log,
    // so the raw files are searched and not the table. A log file that is already gone reads as
    // empty and passes.
    for (const char* suffix : {"", "-wal"}) {
        std::ifstream file(m_path + suffix, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        EXPECT_EQ(std::string::npos, bytes.find("secret-caller")) << suffix;
    }
}

TEST_F(MissedCallBook, AnswersARequestFrameWithAPageAndRefusesAMalformedOne)
{
    m_book->Note(m_alice, "alice-pc", "\"Bob\" <sip:bob@example.com>");
    Remote::CFrameWriter request;
    ASSERT_EQ(S_OK, Remote::EncodeMissedCallsRequest(request, 3, 0));
    Remote::CFrame frame;
    frame.type = Remote::kTypeMissedCalls;
    frame.id = 3;
    ASSERT_TRUE(frame.payload.Reserve(8));
    // The writer produces a whole frame, but Answer takes a decoded one, so the header is cut off
    // and only the payload is copied. The room has to be reserved before Assign.
    ASSERT_TRUE(frame.payload.Assign(request.Data() + Remote::kHeaderSize, request.Size() - Remote::kHeaderSize));
    Remote::CFrameWriter answer;
    ASSERT_TRUE(m_book->Answer(m_alice, frame, answer));
    Remote::CFrameReader reader;
    ASSERT_TRUE(reader.Feed(answer.Data(), answer.Size()));
    Remote::CFrame reply;
    ASSERT_EQ(Remote::CFrameReader::kFrame, reader.Next(reply));
    // The answer repeats the request's id, by which the other side can match the two.
    EXPECT_EQ(3u, reply.id);
    // Starts as a failure, so the S_OK checked below can only have come from the decoded answer.
    HRESULT hr = E_FAIL;
    Remote::CMissedCallsPage page;
    ASSERT_TRUE(Remote::DecodeMissedCallsResult(reply, hr, page));
    EXPECT_EQ(S_OK, hr);
    ASSERT_EQ(1u, page.calls.size());
    // The mark is the id of the stored record on the page; sent back in a later request, it
    // confirms that record.
    EXPECT_EQ(static_cast<uint64_t>(Stored(m_alice)[0].id), page.mark);
    EXPECT_EQ(1u, page.calls[0].attempts);

    Remote::CFrame shortFrame;
    shortFrame.type = Remote::kTypeMissedCalls;
    ASSERT_TRUE(shortFrame.payload.Reserve(4));
    // Only the first 4 bytes of the payload that was accepted above.
    ASSERT_TRUE(shortFrame.payload.Assign(request.Data() + Remote::kHeaderSize, 4));
    EXPECT_FALSE(m_book->Answer(m_alice, shortFrame, answer));
}

// The table comes with the upgrade of a store the earlier release wrote, hosts and all.
TEST(MissedCallStore, AnUpgradedStoreKeepsMissedCalls)
{
    CTempDir dir;
    std::string path = dir.Path() + "/agentd.db", error;
    std::ifstream file(std::string(VELL_AGENTD_TEST_DATA) + "/schema1.sql", std::ios::binary);
    std::string sql((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // A file that could not be opened also reads as empty, and SQLite runs empty SQL without an
    // error, so the mistake would otherwise show up only later.
    ASSERT_FALSE(sql.empty());
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr));
    sqlite3_close(db);
    // SQLite creates the file with whatever mode the umask leaves; it is narrowed to its owner
    // before the store opens it.
    ASSERT_EQ(0, ::chmod(path.c_str(), 0600));

    std::unique_ptr<IAgentStore> store = OpenSqliteStore(path, error, EStoreOpening::ExistingOnly);
    ASSERT_TRUE(store) << error;
    CHostRecord alice;
    ASSERT_TRUE(store->FindHost("alice-pc", alice));
    // Saving here proves that the opening above has already made the table. The record has id 0,
    // as a new caller does.
    ASSERT_TRUE(store->SaveMissedCalls(alice.id, {Call("sip:bob@example.com", 5, 2, "Bob")}, {}))
        << store->LastError();
    store.reset();
    // The second opening meets a file already upgraded and has to leave its content alone.
    store = OpenSqliteStore(path, error, EStoreOpening::ExistingOnly);
    ASSERT_TRUE(store) << error;
    std::vector<CMissedCallRecord> calls;
    ASSERT_TRUE(store->LoadMissedCalls(alice.id, calls));
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ("Bob", calls[0].displayName);
    EXPECT_EQ(2u, calls[0].attempts);
    std::vector<CHostState> hosts;
    ASSERT_TRUE(store->Load(hosts));
    // The two hosts of the old file, still there after both openings.
    EXPECT_EQ(2u, hosts.size());
    store.reset();
    // At this program's version, its copy from before the upgrade gone.
    ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db));
    sqlite3_stmt* statement = nullptr;
    // user_version is a number in the database header that SQLite leaves to the application; the
    // store keeps its schema version there. It is read over a plain connection, after the store
    // has been closed.
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &statement, nullptr));
    ASSERT_EQ(SQLITE_ROW, sqlite3_step(statement));
    EXPECT_EQ(SqliteStoreSchemaVersion(), sqlite3_column_int(statement, 0));
    sqlite3_finalize(statement);
    sqlite3_close(db);
    // The copy's name ends in the version upgraded to. A result other than 0 means that no such
    // file was found.
    EXPECT_NE(0, ::access((path + ".pre-v" + std::to_string(SqliteStoreSchemaVersion())).c_str(), F_OK));
}

}  // namespace
