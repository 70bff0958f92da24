#include "agentd/Store.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

namespace Agentd {
namespace {

// Handles start well above the backends' own, so that a stray backend handle is never mistaken for one of ours.
constexpr int64_t kFirstHandle = 0x10001;

// Version 1 of the schema. A store's version is its PRAGMA user_version; the stores written before that held it
// as the meta table's 'schema' row instead, always 1.
const char* const kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL);
INSERT OR IGNORE INTO meta(key, value) VALUES('next_handle', 65537);
CREATE TABLE IF NOT EXISTS hosts(
  id INTEGER PRIMARY KEY, name TEXT UNIQUE NOT NULL, mac TEXT NOT NULL, wake TEXT NOT NULL,
  token_hash BLOB NOT NULL, last_wake INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS documents(
  handle INTEGER PRIMARY KEY, host INTEGER NOT NULL REFERENCES hosts(id) ON DELETE CASCADE,
  text BLOB NOT NULL, start_line INTEGER NOT NULL, header INTEGER NOT NULL, body INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS agents(
  handle INTEGER PRIMARY KEY, host INTEGER NOT NULL REFERENCES hosts(id) ON DELETE CASCADE,
  arg0 INTEGER NOT NULL, arg1 INTEGER NOT NULL, arg2 INTEGER NOT NULL, name BLOB NOT NULL,
  started INTEGER NOT NULL DEFAULT 0, mode INTEGER NOT NULL DEFAULT 0,
  registered_until INTEGER NOT NULL DEFAULT 0, last_invite INTEGER NOT NULL DEFAULT 0,
  last_wake INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS generators(
  handle INTEGER PRIMARY KEY, agent INTEGER NOT NULL REFERENCES agents(handle) ON DELETE CASCADE,
  address TEXT NOT NULL, target_word1 INTEGER, transport INTEGER, port INTEGER, text BLOB NOT NULL,
  retransmit INTEGER, message_word3 INTEGER, message_byte16 INTEGER, message_byte17 INTEGER,
  arg3 INTEGER, arg4 INTEGER, keepalive INTEGER, arg6 INTEGER);
CREATE TABLE IF NOT EXISTS credentials(
  handle INTEGER PRIMARY KEY, agent INTEGER NOT NULL REFERENCES agents(handle) ON DELETE CASCADE,
  type INTEGER, parts INTEGER, user_length INTEGER, password_length INTEGER, total_length INTEGER,
  text BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS filters(
  handle INTEGER PRIMARY KEY, agent INTEGER NOT NULL REFERENCES agents(handle) ON DELETE CASCADE,
  arg1 INTEGER, arg2 INTEGER, document INTEGER, action_word1 INTEGER, arg4 INTEGER, method TEXT NOT NULL);
)SQL";

// What makes a database ours; a store that lacks any of them was made by something else, or damaged.
const char* const kTables[] = {"meta", "hosts", "documents", "agents", "generators", "credentials", "filters"};

// The steps past version 1, in order: step i takes a store from version i + 1 to i + 2. A new store is made as
// version 1 and brought up by the same steps, so that a new store and an upgraded one cannot differ. A step runs
// with foreign keys off (so that it may rebuild a table), inside the one transaction of the whole upgrade.
const std::vector<std::string>& SchemaSteps()
{
    static const std::vector<std::string> steps = {
        // 1 to 2: the callers each host missed while it slept. AUTOINCREMENT: an id is never given twice, so a
        // host's "taken up to" can only name what it was given.
        "CREATE TABLE missed_calls("
        "  id INTEGER PRIMARY KEY AUTOINCREMENT, host INTEGER NOT NULL REFERENCES hosts(id) ON DELETE CASCADE,"
        "  uri BLOB NOT NULL, display_name BLOB NOT NULL, first_call INTEGER NOT NULL,"
        "  last_call INTEGER NOT NULL, attempts INTEGER NOT NULL);"
        "CREATE INDEX missed_calls_by_host ON missed_calls(host, id);",
    };
    return steps;
}


std::string PermissionDenied(const std::string& path)
{
    return "permission denied reading " + path + ": run as the service's user, or fix the owner";
}

// Looks at the file before SQLite does, so that nothing is written into (or next to) a file that is not a store.
bool CheckDatabaseFile(const std::string& path, std::string& error)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        int problem = errno;
        if (problem == ENOENT)
            error = path + " is missing";
        else if (problem == EACCES || problem == EPERM)
            error = PermissionDenied(path);
        else if (problem == ELOOP)
            error = path + " is a symbolic link, not the store itself";
        else
            error = "cannot open " + path + ": " + std::strerror(problem);
        return false;
    }
    struct stat info {};
    char header[16] = {};
    bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    ssize_t got = regular && info.st_size >= 100 ? ::pread(fd, header, sizeof(header), 0) : 0;
    ::close(fd);
    if (!regular) {
        error = path + " is not a file";
        return false;
    }
    // Even a store that never had a host holds its header and tables: turning on the log writes the header.
    if (info.st_size == 0) {
        error = path + " is empty (0 bytes)";
        return false;
    }
    if (got != static_cast<ssize_t>(sizeof(header)) || std::memcmp(header, "SQLite format 3", 16) != 0) {
        error = path + " is not an SQLite database";
        return false;
    }
    return true;
}

class CStatement {
public:
    CStatement(sqlite3* db, const char* sql) { m_prepared = sqlite3_prepare_v2(db, sql, -1, &m_p, nullptr); }
    ~CStatement() { sqlite3_finalize(m_p); }
    CStatement(const CStatement&) = delete;
    CStatement& operator=(const CStatement&) = delete;

    bool Ok() const { return m_prepared == SQLITE_OK && m_p; }
    CStatement& Int(int64_t value)
    {
        if (Ok())
            sqlite3_bind_int64(m_p, ++m_nBound, value);
        return *this;
    }
    CStatement& Text(const std::string& value)
    {
        if (Ok())
            sqlite3_bind_text(m_p, ++m_nBound, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
        return *this;
    }
    CStatement& Blob(const void* data, size_t size)
    {
        // A zero-length blob must still be a blob, not NULL.
        static const char kNothing = 0;
        if (Ok())
            sqlite3_bind_blob(m_p, ++m_nBound, size ? data : &kNothing, static_cast<int>(size), SQLITE_TRANSIENT);
        return *this;
    }
    // Binds a secret without the copy SQLite would make (and free unwiped); the bytes must outlive the statement.
    CStatement& SecretBlob(const CSecret& secret)
    {
        static const char kNothing = 0;
        if (Ok())
            sqlite3_bind_blob(m_p, ++m_nBound, secret.Length() ? secret.Data() : &kNothing,
                              static_cast<int>(secret.Length()), SQLITE_STATIC);
        return *this;
    }
    // Runs a statement that returns no rows.
    bool Run()
    {
        if (!Ok())
            return false;
        return sqlite3_step(m_p) == SQLITE_DONE;
    }
    // Steps to the next row; false when there is none (or on error, which Done tells apart).
    bool Row()
    {
        if (!Ok())
            return false;
        m_rc = sqlite3_step(m_p);
        return m_rc == SQLITE_ROW;
    }
    bool Done() const { return m_rc == SQLITE_DONE; }
    int64_t ColumnInt(int i) { return sqlite3_column_int64(m_p, i); }
    std::string ColumnText(int i)
    {
        const void* data = sqlite3_column_blob(m_p, i);
        int size = sqlite3_column_bytes(m_p, i);
        return data ? std::string(static_cast<const char*>(data), static_cast<size_t>(size)) : std::string();
    }
    bool ColumnSecret(int i, CSecret& secret)
    {
        const void* data = sqlite3_column_blob(m_p, i);
        int size = sqlite3_column_bytes(m_p, i);
        return secret.Assign(data ? static_cast<const char*>(data) : "", static_cast<size_t>(size));
    }

private:
    sqlite3_stmt* m_p = nullptr;
    int m_prepared = SQLITE_ERROR;
    int m_rc = SQLITE_ERROR;  // of the last step
    int m_nBound = 0;
};

// A record's fields bound to a statement's parameters, in the record's own order.
struct CBindFields {
    CStatement& statement;
    void Text(const std::string& text) { statement.Text(text); }
    void Int(int64_t value) { statement.Int(value); }
    void U32(uint32_t value) { statement.Int(value); }
};

// And read from a row's columns, from the first one given on.
struct CColumnFields {
    CStatement& statement;
    int column;
    void Text(std::string& text) { text = statement.ColumnText(column++); }
    void Int(int64_t& value) { value = statement.ColumnInt(column++); }
    void U32(uint32_t& value) { value = static_cast<uint32_t>(statement.ColumnInt(column++)); }
};

class CSqliteStore : public IAgentStore {
public:
    ~CSqliteStore() override
    {
        if (m_db)
            sqlite3_close(m_db);
    }

    bool Open(const std::string& path, EStoreOpening opening, const std::vector<std::string>& steps,
              std::string& error)
    {
        m_path = path;
        m_steps = steps;
        bool creating = opening == EStoreOpening::CreateIfMissing;
        if (creating) {
            // SQLite would create the file with the process's umask; the database holds credentials, so it is
            // made here, private from the first byte. Its -wal and -shm files take the database's mode.
            int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd < 0) {
                error = "cannot open " + path + ": " + std::string(strerror(errno));
                return false;
            }
            bool ok = ::fchmod(fd, 0600) == 0;
            ::close(fd);
            if (!ok) {
                error = "cannot make " + path + " private";
                return false;
            }
        } else if (!CheckDatabaseFile(path, error)) {
            return false;
        }
        if (sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) !=
            SQLITE_OK) {
            int problem = m_db ? sqlite3_system_errno(m_db) : 0;
            error = problem == EACCES || problem == EPERM
                        ? PermissionDenied(path)
                        : "cannot open the store " + path + ": " + (m_db ? sqlite3_errmsg(m_db) : "out of memory");
            return false;
        }
        sqlite3_busy_timeout(m_db, 5000);
        std::set<std::string> tables;
        if (!ListTables(tables, error))
            return false;
        // Only a database without a single table is new; anything else is checked as the store it claims to be.
        bool fresh = creating && tables.empty();
        // Before any pragma writes to it: an empty, foreign or newer database is left as it was found.
        if (!fresh && !CheckOurs(tables, error))
            return false;
        // WAL with synchronous=FULL: a write that returned is on disk, also across a power cut. secure_delete
        // overwrites removed credentials in the file instead of leaving them in free pages.
        if (!Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA secure_delete=ON;")) {
            error = "cannot prepare the store " + path + ": " + LastError();
            return false;
        }
        if (!(fresh ? Create(error) : Upgrade(error)))
            return false;
        // Only now: an upgrade's steps run with foreign keys off, and the pragma cannot change inside it.
        if (!Exec("PRAGMA foreign_keys=ON;")) {
            error = "cannot prepare the store " + path + ": " + LastError();
            return false;
        }
        return true;
    }

    std::string Setting(const std::string& name)
    {
        bool known = false;
        for (const char* allowed : {"synchronous", "journal_mode", "secure_delete", "foreign_keys"})
            known = known || name == allowed;
        if (!known)
            return std::string();
        auto guard = Lock();
        CStatement s(m_db, ("PRAGMA " + name).c_str());
        return s.Row() ? s.ColumnText(0) : std::string();
    }

    bool AddHost(CHostRecord& host, std::string& error) override
    {
        auto guard = Lock();
        CStatement insert(m_db, "INSERT INTO hosts(name, mac, wake, token_hash, last_wake) VALUES(?, ?, ?, ?, 0)");
        insert.Text(host.name).Text(host.mac).Text(host.wake).Blob(host.tokenHash.data(), host.tokenHash.size());
        if (!insert.Run()) {
            error = sqlite3_extended_errcode(m_db) == SQLITE_CONSTRAINT_UNIQUE
                        ? "a host named " + host.name + " is paired already"
                        : "cannot store the host: " + LastError();
            return false;
        }
        host.id = sqlite3_last_insert_rowid(m_db);
        return true;
    }

    bool RemoveHost(const std::string& name, std::string& error) override
    {
        auto guard = Lock();
        CStatement remove(m_db, "DELETE FROM hosts WHERE name = ?");
        remove.Text(name);
        if (!remove.Run()) {
            error = "cannot remove the host: " + LastError();
            return false;
        }
        if (sqlite3_changes(m_db) == 0) {
            error = "no host named " + name;
            return false;
        }
        if (!EmptyLog()) {
            error = m_note;
            return false;
        }
        return true;
    }

    bool FindHost(const std::string& name, CHostRecord& host) override
    {
        auto guard = Lock();
        CStatement find(m_db, "SELECT id, name, mac, wake, token_hash, last_wake FROM hosts WHERE name = ?");
        find.Text(name);
        if (!find.Row())
            return false;
        ReadHost(find, host);
        return true;
    }

    bool Load(std::vector<CHostState>& hosts) override
    {
        auto guard = Lock();
        hosts.clear();
        // One read transaction, so that the picture is consistent even while another process writes.
        if (!Exec("BEGIN"))
            return false;
        bool ok = LoadLocked(hosts);
        Exec(ok ? "COMMIT" : "ROLLBACK");
        return ok;
    }

    bool AddDocument(int64_t host, CDocumentRecord& document) override
    {
        return Insert(document.handle, [&](int64_t handle) {
            CStatement s(m_db, "INSERT INTO documents VALUES(?, ?, ?, ?, ?, ?)");
            s.Int(handle).Int(host).Blob(document.text.data(), document.text.size()).Int(document.startLineLength);
            s.Int(document.headerLength).Int(document.bodyLength);
            return s.Run();
        });
    }

    bool AddAgent(int64_t host, CAgentRecord& agent) override
    {
        return Insert(agent.handle, [&](int64_t handle) {
            CStatement s(m_db, "INSERT INTO agents(handle, host, arg0, arg1, arg2, name, started, mode) "
                               "VALUES(?, ?, ?, ?, ?, ?, ?, ?)");
            s.Int(handle).Int(host).Int(agent.arg0).Int(agent.arg1).Int(agent.arg2);
            s.Blob(agent.name.data(), agent.name.size()).Int(agent.started ? 1 : 0).Int(agent.mode);
            return s.Run();
        });
    }

    bool AddGenerator(DaemonHandle agent, CGeneratorRecord& g) override
    {
        return Insert(g.handle, [&](int64_t handle) {
            CStatement s(m_db, "INSERT INTO generators VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
            s.Int(handle).Int(agent).Text(g.address).Int(g.targetWord1).Int(g.transport).Int(g.port);
            s.Blob(g.text.data(), g.text.size()).Int(g.retransmitInterval).Int(g.messageWord3);
            s.Int(g.messageByte16).Int(g.messageByte17).Int(g.arg3).Int(g.arg4).Int(g.natKeepaliveInterval);
            s.Int(g.arg6);
            return s.Run();
        });
    }

    bool AddCredential(DaemonHandle agent, CCredentialRecord& c) override
    {
        return Insert(c.handle, [&](int64_t handle) {
            CStatement s(m_db, "INSERT INTO credentials VALUES(?, ?, ?, ?, ?, ?, ?, ?)");
            s.Int(handle).Int(agent).Int(c.credentialType).Int(c.partCount).Int(c.userNameLength);
            s.Int(c.passwordLength).Int(c.totalLength).SecretBlob(c.text);
            return s.Run();
        });
    }

    bool AddFilter(DaemonHandle agent, CFilterRecord& f) override
    {
        return Insert(f.handle, [&](int64_t handle) {
            CStatement s(m_db, "INSERT INTO filters VALUES(?, ?, ?, ?, ?, ?, ?, ?)");
            s.Int(handle).Int(agent).Int(f.arg1).Int(f.arg2).Int(f.document).Int(f.actionWord1).Int(f.arg4);
            s.Text(f.method);
            return s.Run();
        });
    }

    bool SetStarted(DaemonHandle agent, bool started, uint32_t mode) override
    {
        auto guard = Lock();
        CStatement s(m_db, "UPDATE agents SET started = ?, mode = ? WHERE handle = ?");
        s.Int(started ? 1 : 0).Int(mode).Int(agent);
        return s.Run();
    }

    bool Remove(DaemonHandle handle) override
    {
        auto guard = Lock();
        if (!Exec("BEGIN IMMEDIATE"))
            return false;
        bool ok = true;
        for (const char* sql : {"DELETE FROM documents WHERE handle = ?", "DELETE FROM agents WHERE handle = ?",
                                "DELETE FROM generators WHERE handle = ?", "DELETE FROM credentials WHERE handle = ?",
                                "DELETE FROM filters WHERE handle = ?"}) {
            CStatement s(m_db, sql);
            ok = ok && s.Int(handle).Run();
        }
        return Finish(ok) && EmptyLog();
    }

    bool SaveActivity(const std::vector<CAgentActivity>& agents,
                      const std::vector<std::pair<int64_t, int64_t>>& hostWakes) override
    {
        auto guard = Lock();
        if (!Exec("BEGIN IMMEDIATE"))
            return false;
        bool ok = true;
        for (const CAgentActivity& a : agents) {
            CStatement s(m_db, "UPDATE agents SET registered_until = ?, last_invite = ?, last_wake = ? WHERE handle = ?");
            ok = ok && s.Int(a.registeredUntil).Int(a.lastInvite).Int(a.lastWake).Int(a.agent).Run();
        }
        for (const auto& wake : hostWakes) {
            CStatement s(m_db, "UPDATE hosts SET last_wake = ? WHERE id = ?");
            ok = ok && s.Int(wake.second).Int(wake.first).Run();
        }
        return Finish(ok);
    }

    bool LoadMissedCalls(int64_t host, std::vector<CMissedCallRecord>& calls) override
    {
        auto guard = Lock();
        calls.clear();
        CStatement s(m_db, "SELECT id, uri, display_name, first_call, last_call, attempts FROM missed_calls "
                           "WHERE host = ? ORDER BY id");
        s.Int(host);
        while (s.Row()) {
            CMissedCallRecord record;
            record.id = s.ColumnInt(0);
            CColumnFields columns{s, 1};
            record.Fields(columns);
            calls.push_back(std::move(record));
        }
        return s.Done();
    }

    bool SaveMissedCalls(int64_t host, const std::vector<CMissedCallRecord>& changed,
                         const std::vector<int64_t>& removed) override
    {
        auto guard = Lock();
        if (!Exec("BEGIN IMMEDIATE"))
            return false;
        bool ok = true;
        auto remove = [&](int64_t id) {
            CStatement s(m_db, "DELETE FROM missed_calls WHERE id = ? AND host = ?");
            ok = ok && s.Int(id).Int(host).Run();
        };
        for (int64_t id : removed)
            remove(id);
        for (const CMissedCallRecord& record : changed) {
            if (record.id)
                remove(record.id);
            // A host unpaired since the call was noted takes its callers with it, also the ones still in flight.
            CStatement s(m_db, "INSERT INTO missed_calls(host, uri, display_name, first_call, last_call, attempts) "
                               "SELECT ?, ?, ?, ?, ?, ? WHERE EXISTS (SELECT 1 FROM hosts WHERE id = ?)");
            s.Int(host);
            CBindFields fields{s};
            const_cast<CMissedCallRecord&>(record).Fields(fields);  // binding only reads the fields
            ok = ok && s.Int(host).Run();
        }
        return Finish(ok);
    }

    std::string LastError() const override
    {
        if (!m_note.empty())
            return m_note;
        return m_db ? sqlite3_errmsg(m_db) : "no database";
    }

private:
    // Every call holds the lock and starts with no note of an earlier one.
    std::unique_lock<std::mutex> Lock()
    {
        std::unique_lock<std::mutex> guard(m_lock);
        m_note.clear();
        return guard;
    }

    int64_t KnownVersion() const { return 1 + static_cast<int64_t>(m_steps.size()); }

    bool ListTables(std::set<std::string>& tables, std::string& error)
    {
        CStatement list(m_db, "SELECT name FROM sqlite_master WHERE type = 'table'");
        while (list.Row())
            tables.insert(list.ColumnText(0));
        if (!list.Done()) {
            error = "cannot read " + m_path + ": " + LastError();
            return false;
        }
        return true;
    }

    // The store's schema version; legacy is set for a store that still keeps it in the meta table.
    bool ReadVersion(int64_t& version, bool& legacy)
    {
        CStatement header(m_db, "PRAGMA user_version");
        if (!header.Row())
            return false;
        version = header.ColumnInt(0);
        legacy = version == 0;
        if (legacy) {
            CStatement row(m_db, "SELECT value FROM meta WHERE key = 'schema'");
            if (row.Row())
                version = row.ColumnInt(0);
            else if (!row.Done())
                return false;
        }
        return true;
    }

    bool CheckVersion(int64_t version, std::string& error)
    {
        if (version < 1) {
            error = m_path + " is not a vell-agentd store (it has no schema version)";
            return false;
        }
        if (version > KnownVersion()) {
            error = m_path + " has schema " + std::to_string(version) + ", this vell-agentd reads up to " +
                    std::to_string(KnownVersion()) + ": install a newer vell-agentd, or restore a backup of the " +
                    "store from before the upgrade";
            return false;
        }
        return true;
    }

    bool CheckOurs(const std::set<std::string>& tables, std::string& error)
    {
        if (tables.empty()) {
            error = m_path + " is an empty database (no tables)";
            return false;
        }
        // The meta table first: a database of another program may well have a user_version of its own.
        if (!tables.count("meta")) {
            error = m_path + " is not a vell-agentd store (it has no table meta)";
            return false;
        }
        int64_t version = 0;
        bool legacy = false;
        if (!ReadVersion(version, legacy)) {
            error = "cannot read " + m_path + ": " + LastError();
            return false;
        }
        if (!CheckVersion(version, error))
            return false;
        for (const char* table : kTables)
            if (!tables.count(table)) {
                error = m_path + " is not a vell-agentd store (it has no table " + table + ")";
                return false;
            }
        return true;
    }

    // Runs the steps from version `from` on, inside the caller's transaction, and writes the version reached.
    bool RunSteps(int64_t from, std::string& why)
    {
        for (int64_t version = from; version < KnownVersion(); ++version)
            if (!Exec(m_steps[static_cast<size_t>(version - 1)].c_str())) {
                why = "step " + std::to_string(version) + " to " + std::to_string(version + 1) + " failed: " +
                      LastError();
                return false;
            }
        // The steps ran with foreign keys off: a row they left pointing nowhere would surface much later.
        CStatement check(m_db, "PRAGMA foreign_key_check");
        if (check.Row()) {
            why = "it would leave a row of " + check.ColumnText(0) + " pointing at a missing row of " +
                  check.ColumnText(2);
            return false;
        }
        if (!check.Done() || !Exec(("PRAGMA user_version = " + std::to_string(KnownVersion())).c_str())) {
            why = LastError();
            return false;
        }
        return true;
    }

    bool Create(std::string& error)
    {
        std::string why;
        if (Exec("BEGIN IMMEDIATE")) {
            if (Exec(kSchema) && RunSteps(1, why) && Exec("COMMIT"))
                return true;
            if (why.empty())
                why = LastError();
            Exec("ROLLBACK");
        } else {
            why = LastError();
        }
        error = "cannot prepare the store " + m_path + ": " + why;
        return false;
    }

    // Where the store is kept, as it was, while an upgrade to `version` runs.
    std::string CopyPath(int64_t version) const { return m_path + ".pre-v" + std::to_string(version); }

    // Brings an older store up to this program's version in one transaction, holding the write lock from the
    // version's reading to the commit, so that two programs opening the store at once upgrade it once. A copy is
    // kept beside it until the upgrade committed, then removed: it would hold credentials that are removed later.
    bool Upgrade(std::string& error)
    {
        int64_t version = 0;
        bool legacy = false;
        if (!ReadVersion(version, legacy)) {
            error = "cannot read " + m_path + ": " + LastError();
            return false;
        }
        const std::string copy = CopyPath(KnownVersion());
        if (version == KnownVersion() && !legacy)
            return RemoveCopy(copy, error);
        if (!Exec("BEGIN IMMEDIATE")) {
            error = "cannot upgrade " + m_path + ": " + LastError();
            return false;
        }
        // Again under the lock: another program may have upgraded the store since.
        if (!ReadVersion(version, legacy) || !CheckVersion(version, error)) {
            if (error.empty())
                error = "cannot read " + m_path + ": " + LastError();
            Exec("ROLLBACK");
            return false;
        }
        if (version == KnownVersion() && !legacy) {
            Exec("ROLLBACK");
            return RemoveCopy(copy, error);
        }
        const std::string upgrade = "cannot upgrade " + m_path + " from schema " + std::to_string(version) +
                                    " to " + std::to_string(KnownVersion()) + ": ";
        bool copied = false;
        if (version < KnownVersion()) {
            std::string why;
            if (!KeepCopy(copy, why)) {
                ::unlink(copy.c_str());
                Exec("ROLLBACK");
                error = upgrade + "cannot keep a copy in " + copy + ": " + why + "; the store is as it was";
                return false;
            }
            copied = true;
        }
        std::string why;
        if ((!legacy || Exec("DELETE FROM meta WHERE key = 'schema'")) && RunSteps(version, why) && Exec("COMMIT"))
            return RemoveCopy(copy, error);
        if (why.empty())
            why = LastError();
        Exec("ROLLBACK");
        error = upgrade + why + "; the store is as it was" + (copied ? ", and so is its copy " + copy : "");
        return false;
    }

    // The store as this transaction sees it, through a second connection: the writer's lock held here keeps
    // anyone from changing it meanwhile, and SQLite's own VACUUM INTO makes the copy consistent.
    bool KeepCopy(const std::string& copy, std::string& why)
    {
        // Private from its first byte, as the store is; VACUUM INTO takes an empty file.
        int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 || ::fchmod(fd, 0600) != 0) {
            why = std::strerror(errno);
            if (fd >= 0)
                ::close(fd);
            return false;
        }
        ::close(fd);
        sqlite3* reader = nullptr;
        bool ok = sqlite3_open_v2(m_path.c_str(), &reader, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
        if (ok) {
            sqlite3_busy_timeout(reader, 5000);
            CStatement vacuum(reader, "VACUUM INTO ?");
            ok = vacuum.Text(copy).Run();
        }
        if (!ok)
            why = reader ? sqlite3_errmsg(reader) : "out of memory";
        sqlite3_close(reader);
        // VACUUM INTO does not sync what it wrote; the copy must be on disk before the store changes.
        if (ok && !SyncFile(copy, why))
            return false;
        return ok;
    }

    static bool SyncFile(const std::string& path, std::string& why)
    {
        size_t slash = path.rfind('/');
        std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        for (const std::string& name : {path, folder}) {
            int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
            bool ok = fd >= 0 && ::fsync(fd) == 0;
            if (!ok)
                why = "cannot sync " + name + ": " + std::strerror(errno);
            if (fd >= 0)
                ::close(fd);
            if (!ok)
                return false;
        }
        return true;
    }

    // Also after a crash between an upgrade's commit and the copy's removal: the store opened at its version
    // needs the copy no more.
    bool RemoveCopy(const std::string& copy, std::string& error)
    {
        if (::unlink(copy.c_str()) == 0 || errno == ENOENT)
            return true;
        error = m_path + " is at schema " + std::to_string(KnownVersion()) + ", but its copy from before the " +
                "upgrade could not be removed: " + std::strerror(errno) + ": remove " + copy;
        return false;
    }

    // secure_delete overwrites what a removal frees in the database, but the log still holds the pages as they
    // were, password and all, until a checkpoint; a truncating one copies the overwritten pages home and empties
    // the log, so that when a removal returns, what it removed is in no file of the folder.
    bool EmptyLog()
    {
        if (sqlite3_wal_checkpoint_v2(m_db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) == SQLITE_OK)
            return true;
        m_note = "removed, but the removed bytes are still in the store's log: " + std::string(sqlite3_errmsg(m_db));
        return false;
    }

    bool Exec(const char* sql) { return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

    bool Finish(bool ok)
    {
        if (ok && Exec("COMMIT"))
            return true;
        Exec("ROLLBACK");
        return false;
    }

    // Takes the next handle and inserts the row under it in one transaction, so a handle is never given twice,
    // even by daemons sharing the database.
    template <class Insertion>
    bool Insert(DaemonHandle& out, Insertion insertion)
    {
        auto guard = Lock();
        if (!Exec("BEGIN IMMEDIATE"))
            return false;
        int64_t handle = 0;
        {
            CStatement next(m_db, "SELECT value FROM meta WHERE key = 'next_handle'");
            if (next.Row())
                handle = next.ColumnInt(0);
        }
        if (handle < kFirstHandle || handle > 0xFFFFFFF0) {
            Exec("ROLLBACK");
            return false;
        }
        CStatement bump(m_db, "UPDATE meta SET value = value + 1 WHERE key = 'next_handle'");
        if (!Finish(bump.Run() && insertion(handle)))
            return false;
        out = static_cast<DaemonHandle>(handle);
        return true;
    }

    static void ReadHost(CStatement& row, CHostRecord& host)
    {
        host.id = row.ColumnInt(0);
        host.name = row.ColumnText(1);
        host.mac = row.ColumnText(2);
        host.wake = row.ColumnText(3);
        host.tokenHash = row.ColumnText(4);
        host.lastWake = row.ColumnInt(5);
    }

    bool LoadLocked(std::vector<CHostState>& hosts)
    {
        CStatement h(m_db, "SELECT id, name, mac, wake, token_hash, last_wake FROM hosts ORDER BY id");
        while (h.Row()) {
            hosts.emplace_back();
            ReadHost(h, hosts.back().host);
        }
        if (!h.Done())
            return false;
        for (CHostState& state : hosts) {
            CStatement d(m_db, "SELECT handle, text, start_line, header, body FROM documents WHERE host = ? "
                               "ORDER BY handle");
            d.Int(state.host.id);
            while (d.Row()) {
                CDocumentRecord doc;
                doc.handle = static_cast<DaemonHandle>(d.ColumnInt(0));
                doc.text = d.ColumnText(1);
                doc.startLineLength = static_cast<uint32_t>(d.ColumnInt(2));
                doc.headerLength = static_cast<uint32_t>(d.ColumnInt(3));
                doc.bodyLength = static_cast<uint32_t>(d.ColumnInt(4));
                state.documents.push_back(std::move(doc));
            }
            if (!d.Done())
                return false;
            CStatement a(m_db, "SELECT handle, arg0, arg1, arg2, name, started, mode, registered_until, "
                               "last_invite, last_wake FROM agents WHERE host = ? ORDER BY handle");
            a.Int(state.host.id);
            while (a.Row()) {
                CAgentRecord agent;
                agent.handle = static_cast<DaemonHandle>(a.ColumnInt(0));
                agent.arg0 = static_cast<uint32_t>(a.ColumnInt(1));
                agent.arg1 = static_cast<uint32_t>(a.ColumnInt(2));
                agent.arg2 = static_cast<uint32_t>(a.ColumnInt(3));
                agent.name = a.ColumnText(4);
                agent.started = a.ColumnInt(5) != 0;
                agent.mode = static_cast<uint32_t>(a.ColumnInt(6));
                agent.activity.agent = agent.handle;
                agent.activity.registeredUntil = a.ColumnInt(7);
                agent.activity.lastInvite = a.ColumnInt(8);
                agent.activity.lastWake = a.ColumnInt(9);
                state.agents.push_back(std::move(agent));
            }
            if (!a.Done())
                return false;
            for (CAgentRecord& agent : state.agents)
                if (!LoadItems(agent))
                    return false;
        }
        return true;
    }

    bool LoadItems(CAgentRecord& agent)
    {
        CStatement g(m_db, "SELECT handle, address, target_word1, transport, port, text, retransmit, message_word3, "
                           "message_byte16, message_byte17, arg3, arg4, keepalive, arg6 FROM generators "
                           "WHERE agent = ? ORDER BY handle");
        g.Int(agent.handle);
        while (g.Row()) {
            CGeneratorRecord r;
            r.handle = static_cast<DaemonHandle>(g.ColumnInt(0));
            r.address = g.ColumnText(1);
            uint32_t* words[] = {&r.targetWord1, &r.transport, &r.port};
            for (int i = 0; i < 3; ++i)
                *words[i] = static_cast<uint32_t>(g.ColumnInt(2 + i));
            r.text = g.ColumnText(5);
            uint32_t* rest[] = {&r.retransmitInterval, &r.messageWord3, &r.messageByte16, &r.messageByte17,
                                &r.arg3, &r.arg4, &r.natKeepaliveInterval, &r.arg6};
            for (int i = 0; i < 8; ++i)
                *rest[i] = static_cast<uint32_t>(g.ColumnInt(6 + i));
            agent.generators.push_back(std::move(r));
        }
        if (!g.Done())
            return false;
        CStatement c(m_db, "SELECT handle, type, parts, user_length, password_length, total_length, text "
                           "FROM credentials WHERE agent = ? ORDER BY handle");
        c.Int(agent.handle);
        while (c.Row()) {
            CCredentialRecord r;
            r.handle = static_cast<DaemonHandle>(c.ColumnInt(0));
            r.credentialType = static_cast<uint32_t>(c.ColumnInt(1));
            r.partCount = static_cast<uint32_t>(c.ColumnInt(2));
            r.userNameLength = static_cast<uint32_t>(c.ColumnInt(3));
            r.passwordLength = static_cast<uint32_t>(c.ColumnInt(4));
            r.totalLength = static_cast<uint32_t>(c.ColumnInt(5));
            if (!c.ColumnSecret(6, r.text))
                return false;
            agent.credentials.push_back(std::move(r));
        }
        if (!c.Done())
            return false;
        CStatement f(m_db, "SELECT handle, arg1, arg2, document, action_word1, arg4, method FROM filters "
                           "WHERE agent = ? ORDER BY handle");
        f.Int(agent.handle);
        while (f.Row()) {
            CFilterRecord r;
            r.handle = static_cast<DaemonHandle>(f.ColumnInt(0));
            r.arg1 = static_cast<uint32_t>(f.ColumnInt(1));
            r.arg2 = static_cast<uint32_t>(f.ColumnInt(2));
            r.document = static_cast<DaemonHandle>(f.ColumnInt(3));
            r.actionWord1 = static_cast<uint32_t>(f.ColumnInt(4));
            r.arg4 = static_cast<uint32_t>(f.ColumnInt(5));
            r.method = f.ColumnText(6);
            agent.filters.push_back(std::move(r));
        }
        return f.Done();
    }

    sqlite3* m_db = nullptr;
    std::string m_path;
    std::vector<std::string> m_steps;
    std::mutex m_lock;
    std::string m_note;  // why the last call failed when SQLite's own message would mislead
};

}  // namespace

std::unique_ptr<IAgentStore> OpenSqliteStore(const std::string& path, std::string& error, EStoreOpening opening)
{
    return OpenSqliteStoreWithSteps(path, SchemaSteps(), error, opening);
}

std::unique_ptr<IAgentStore> OpenSqliteStoreWithSteps(const std::string& path, const std::vector<std::string>& steps,
                                                      std::string& error, EStoreOpening opening)
{
    std::unique_ptr<CSqliteStore> store(new CSqliteStore());
    if (!store->Open(path, opening, steps, error))
        return nullptr;
    return store;
}

int64_t SqliteStoreSchemaVersion()
{
    return 1 + static_cast<int64_t>(SchemaSteps().size());
}

std::string SqliteStoreSetting(IAgentStore& store, const std::string& name)
{
    CSqliteStore* sqlite = dynamic_cast<CSqliteStore*>(&store);
    return sqlite ? sqlite->Setting(name) : std::string();
}

}  // namespace Agentd
