#include "agentd/Store.h"

#include "platform/Fd.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <set>
#include <vector>

namespace Agentd {
namespace {

// Handles start well above the backends' own, so that a stray backend handle is never mistaken for one of ours.
constexpr int64_t kFirstHandle = 0x10001;

// What every version of the store has had as it is: the handle counter and the paired hosts.
const char* const kBaseSchema = R"SQL(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL);
INSERT OR IGNORE INTO meta(key, value) VALUES('next_handle', 65537);
CREATE TABLE IF NOT EXISTS hosts(
  id INTEGER PRIMARY KEY, name TEXT UNIQUE NOT NULL, mac TEXT NOT NULL, wake TEXT NOT NULL,
  token_hash BLOB NOT NULL, last_wake INTEGER NOT NULL DEFAULT 0);
)SQL";

// A table of what hosts gave their agents: the record's handle, the row it belongs to, the columns of the
// record's field list (agent/remote/Protocol.h) in its order, then the daemon's own columns, if any. A new store
// gets these tables as the field lists have them now; an older one reaches the same through the steps below,
// so a field added to a list needs its step too (StoreTest compares the two).
struct CTable {
    const char* name;
    const char* parent;     // the owning row's column and what it references
    const char* reference;
    const char* ownColumns;  // declarations after the fields, or ""
    std::string (*fieldColumns)();
};

// The walkers over a record's field list, by column.
struct CColumnDeclarations {
    std::string text;
    void U32(const char* name, const uint32_t&) { Add(name, "INTEGER NOT NULL DEFAULT 0"); }
    template <class Bytes>
    void Text(const char* name, const Bytes&) { Add(name, "BLOB NOT NULL DEFAULT x''"); }
    void Name(const char* name, const std::string&) { Add(name, "BLOB NOT NULL DEFAULT x''"); }
    void Add(const char* name, const char* declaration) { text += std::string(", ") + name + " " + declaration; }
};
struct CColumnNames {
    std::string text;
    size_t count = 0;
    void U32(const char* name, const uint32_t&) { Add(name); }
    template <class Bytes>
    void Text(const char* name, const Bytes&) { Add(name); }
    void Name(const char* name, const std::string&) { Add(name); }
    void Add(const char* name)
    {
        text += std::string(", ") + name;
        ++count;
    }
};

using COwnColumns = std::initializer_list<const char*>;

template <class Record>
std::string FieldColumns()
{
    CColumnDeclarations columns;
    Record().Fields(columns);
    return columns.text;
}

template <class Record>
CColumnNames FieldNames()
{
    CColumnNames names;
    Record().Fields(names);
    return names;
}

const CTable kDocuments = {"documents", "host", "hosts(id)", "", FieldColumns<CDocumentRecord>};
const CTable kAgents = {"agents", "host", "hosts(id)",
                        "started INTEGER NOT NULL DEFAULT 0, mode INTEGER NOT NULL DEFAULT 0, "
                        "registered_until INTEGER NOT NULL DEFAULT 0, last_invite INTEGER NOT NULL DEFAULT 0, "
                        "last_wake INTEGER NOT NULL DEFAULT 0",
                        FieldColumns<CAgentRecord>};
const CTable kGenerators = {"generators", "agent", "agents(handle)", "", FieldColumns<CGeneratorRecord>};
const CTable kCredentials = {"credentials", "agent", "agents(handle)", "", FieldColumns<CCredentialRecord>};
const CTable kFilters = {"filters", "agent", "agents(handle)", "", FieldColumns<CFilterRecord>};
const CTable* const kRecordTables[] = {&kDocuments, &kAgents, &kGenerators, &kCredentials, &kFilters};

// The callers each host missed while it slept (added in version 3). AUTOINCREMENT: an id is never given twice, so
// a host's "taken up to" can only name what it was given.
const char* const kMissedCallsSchema = R"SQL(
CREATE TABLE missed_calls(
  id INTEGER PRIMARY KEY AUTOINCREMENT, host INTEGER NOT NULL REFERENCES hosts(id) ON DELETE CASCADE,
  uri BLOB NOT NULL, display_name BLOB NOT NULL, first_call INTEGER NOT NULL,
  last_call INTEGER NOT NULL, attempts INTEGER NOT NULL);
CREATE INDEX missed_calls_by_host ON missed_calls(host, id);
)SQL";

std::string CurrentSchema()
{
    std::string sql = kBaseSchema;
    for (const CTable* table : kRecordTables) {
        sql += std::string("CREATE TABLE IF NOT EXISTS ") + table->name + "(\n  handle INTEGER PRIMARY KEY, " +
               table->parent + " INTEGER NOT NULL REFERENCES " + table->reference + " ON DELETE CASCADE" +
               table->fieldColumns() + (*table->ownColumns ? ",\n  " : "") + table->ownColumns + ");\n";
    }
    return sql + kMissedCallsSchema;
}

// Version 2 names each column as its field list does (version 1 had positional names such as target_word1 and
// message_byte16) and declares every field NOT NULL with a default, its byte strings as BLOB, so that a field
// added later is one ADD COLUMN. SQLite changes a column's declaration only by rebuilding its table.
const char* const kStepNamedColumns = R"SQL(
CREATE TABLE documents_v2(
  handle INTEGER PRIMARY KEY, host INTEGER NOT NULL REFERENCES hosts(id) ON DELETE CASCADE,
  text BLOB NOT NULL DEFAULT x'', start_line_length INTEGER NOT NULL DEFAULT 0,
  header_length INTEGER NOT NULL DEFAULT 0, body_length INTEGER NOT NULL DEFAULT 0);
INSERT INTO documents_v2 SELECT handle, host, CAST(text AS BLOB), start_line, header, body FROM documents;
DROP TABLE documents;
ALTER TABLE documents_v2 RENAME TO documents;
CREATE TABLE agents_v2(
  handle INTEGER PRIMARY KEY, host INTEGER NOT NULL REFERENCES hosts(id) ON DELETE CASCADE,
  arg0 INTEGER NOT NULL DEFAULT 0, arg1 INTEGER NOT NULL DEFAULT 0, arg2 INTEGER NOT NULL DEFAULT 0,
  name BLOB NOT NULL DEFAULT x'',
  started INTEGER NOT NULL DEFAULT 0, mode INTEGER NOT NULL DEFAULT 0,
  registered_until INTEGER NOT NULL DEFAULT 0, last_invite INTEGER NOT NULL DEFAULT 0,
  last_wake INTEGER NOT NULL DEFAULT 0);
INSERT INTO agents_v2 SELECT handle, host, arg0, arg1, arg2, CAST(name AS BLOB), started, mode, registered_until,
  last_invite, last_wake FROM agents;
DROP TABLE agents;
ALTER TABLE agents_v2 RENAME TO agents;
CREATE TABLE generators_v2(
  handle INTEGER PRIMARY KEY, agent INTEGER NOT NULL REFERENCES agents(handle) ON DELETE CASCADE,
  address BLOB NOT NULL DEFAULT x'', reserved INTEGER NOT NULL DEFAULT 0, transport INTEGER NOT NULL DEFAULT 0,
  port INTEGER NOT NULL DEFAULT 0, text BLOB NOT NULL DEFAULT x'', retransmit_interval INTEGER NOT NULL DEFAULT 0,
  mode INTEGER NOT NULL DEFAULT 0, flag1 INTEGER NOT NULL DEFAULT 0, flag2 INTEGER NOT NULL DEFAULT 0,
  arg3 INTEGER NOT NULL DEFAULT 0, arg4 INTEGER NOT NULL DEFAULT 0, nat_keepalive_interval INTEGER NOT NULL DEFAULT 0,
  arg6 INTEGER NOT NULL DEFAULT 0);
INSERT INTO generators_v2 SELECT handle, agent, CAST(address AS BLOB), target_word1, transport, port,
  CAST(text AS BLOB), retransmit, message_word3, message_byte16, message_byte17, arg3, arg4, keepalive, arg6
  FROM generators;
DROP TABLE generators;
ALTER TABLE generators_v2 RENAME TO generators;
CREATE TABLE credentials_v2(
  handle INTEGER PRIMARY KEY, agent INTEGER NOT NULL REFERENCES agents(handle) ON DELETE CASCADE,
  credential_type INTEGER NOT NULL DEFAULT 0, part_count INTEGER NOT NULL DEFAULT 0,
  user_name_length INTEGER NOT NULL DEFAULT 0, password_length INTEGER NOT NULL DEFAULT 0,
  total_length INTEGER NOT NULL DEFAULT 0, text BLOB NOT NULL DEFAULT x'');
INSERT INTO credentials_v2 SELECT handle, agent, type, parts, user_length, password_length, total_length,
  CAST(text AS BLOB) FROM credentials;
DROP TABLE credentials;
ALTER TABLE credentials_v2 RENAME TO credentials;
CREATE TABLE filters_v2(
  handle INTEGER PRIMARY KEY, agent INTEGER NOT NULL REFERENCES agents(handle) ON DELETE CASCADE,
  arg1 INTEGER NOT NULL DEFAULT 0, arg2 INTEGER NOT NULL DEFAULT 0, document INTEGER NOT NULL DEFAULT 0,
  action INTEGER NOT NULL DEFAULT 0, arg4 INTEGER NOT NULL DEFAULT 0, method BLOB NOT NULL DEFAULT x'');
INSERT INTO filters_v2 SELECT handle, agent, arg1, arg2, document, action_word1, arg4, CAST(method AS BLOB)
  FROM filters;
DROP TABLE filters;
ALTER TABLE filters_v2 RENAME TO filters;
)SQL";

// The steps past version 1, in order: step i takes a store from version i + 1 to i + 2. Each is written out as
// it ran, never made from today's field lists: a store of any version must arrive at the same columns. A step
// runs with foreign keys off (so that it may rebuild a table), inside the one transaction of the whole upgrade.
const std::vector<std::string>& SchemaSteps()
{
    static const std::vector<std::string> steps = {kStepNamedColumns, kMissedCallsSchema};
    return steps;
}


std::string PermissionDenied(const std::string& path)
{
    return "permission denied reading " + path + ": run as the service's user, or fix the owner";
}

// Looks at the file before SQLite does, so that nothing is written into (or next to) a file that is not a store.
bool CheckDatabaseFile(const std::string& path, std::string& error)
{
    CFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.Valid()) {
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
    bool regular = ::fstat(fd.Get(), &info) == 0 && S_ISREG(info.st_mode);
    ssize_t got = regular && info.st_size >= 100 ? ::pread(fd.Get(), header, sizeof(header), 0) : 0;
    fd.Reset();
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

// Binds a record's fields, in order, to the statement's next parameters.
struct CColumnBinder {
    CStatement& statement;
    void U32(const char*, const uint32_t& v) { statement.Int(v); }
    void Int(const char*, const int64_t& v) { statement.Int(v); }
    void Text(const char*, const std::string& v) { statement.Blob(v.data(), v.size()); }
    void Text(const char*, const CSecret& v) { statement.SecretBlob(v); }
    void Name(const char*, const std::string& v) { statement.Blob(v.data(), v.size()); }
};

// Fills a record's fields from a row, from column 1 on (column 0 is the handle); ok is false when a secret found
// no memory.
struct CColumnReader {
    CStatement& row;
    int column = 1;
    bool ok = true;
    void U32(const char*, uint32_t& v) { v = static_cast<uint32_t>(row.ColumnInt(column++)); }
    void Int(const char*, int64_t& v) { v = row.ColumnInt(column++); }
    void Text(const char*, std::string& v) { v = row.ColumnText(column++); }
    void Text(const char*, CSecret& v) { ok = row.ColumnSecret(column++, v) && ok; }
    void Name(const char*, std::string& v) { v = row.ColumnText(column++); }
};

struct CSqliteClose {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
// A connection, closed with its owner; SQLite hands one out even when opening fails, to say why.
using CDatabase = std::unique_ptr<sqlite3, CSqliteClose>;

CDatabase OpenDatabase(const std::string& path, int flags, int& rc)
{
    sqlite3* db = nullptr;
    rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    return CDatabase(db);
}

class CSqliteStore : public IAgentStore {
public:
    bool Open(const std::string& path, EStoreOpening opening, const std::vector<std::string>& steps,
              std::string& error)
    {
        m_path = path;
        m_steps = SchemaSteps();
        m_steps.insert(m_steps.end(), steps.begin(), steps.end());
        bool creating = opening == EStoreOpening::CreateIfMissing;
        if (creating) {
            // SQLite would create the file with the process's umask; the database holds credentials, so it is
            // made here, private from the first byte. Its -wal and -shm files take the database's mode.
            CFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
            if (!fd.Valid()) {
                error = "cannot open " + path + ": " + std::string(strerror(errno));
                return false;
            }
            if (::fchmod(fd.Get(), 0600) != 0) {
                error = "cannot make " + path + " private";
                return false;
            }
        } else if (!CheckDatabaseFile(path, error)) {
            return false;
        }
        int rc = SQLITE_OK;
        m_db = OpenDatabase(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, rc);
        if (rc != SQLITE_OK) {
            int problem = m_db ? sqlite3_system_errno(Db()) : 0;
            error = problem == EACCES || problem == EPERM
                        ? PermissionDenied(path)
                        : "cannot open the store " + path + ": " + (m_db ? sqlite3_errmsg(Db()) : "out of memory");
            return false;
        }
        sqlite3_busy_timeout(Db(), 5000);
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
        CStatement s(Db(), ("PRAGMA " + name).c_str());
        return s.Row() ? s.ColumnText(0) : std::string();
    }

    bool AddHost(CHostRecord& host, std::string& error) override
    {
        auto guard = Lock();
        CStatement insert(Db(), "INSERT INTO hosts(name, mac, wake, token_hash, last_wake) VALUES(?, ?, ?, ?, 0)");
        insert.Text(host.name).Text(host.mac).Text(host.wake).Blob(host.tokenHash.data(), host.tokenHash.size());
        if (!insert.Run()) {
            error = sqlite3_extended_errcode(Db()) == SQLITE_CONSTRAINT_UNIQUE
                        ? "a host named " + host.name + " is paired already"
                        : "cannot store the host: " + LastError();
            return false;
        }
        host.id = sqlite3_last_insert_rowid(Db());
        return true;
    }

    bool RemoveHost(const std::string& name, std::string& error) override
    {
        auto guard = Lock();
        CStatement remove(Db(), "DELETE FROM hosts WHERE name = ?");
        remove.Text(name);
        if (!remove.Run()) {
            error = "cannot remove the host: " + LastError();
            return false;
        }
        if (sqlite3_changes(Db()) == 0) {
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
        CStatement find(Db(), "SELECT id, name, mac, wake, token_hash, last_wake FROM hosts WHERE name = ?");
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
        return InsertRecord(kDocuments, host, document);
    }

    bool AddAgent(int64_t host, CAgentRecord& agent) override
    {
        return InsertRecord(kAgents, host, agent, {"started", "mode"}, [&](CStatement& s) {
            s.Int(agent.started ? 1 : 0).Int(agent.mode);
        });
    }

    bool AddGenerator(DaemonHandle agent, CGeneratorRecord& generator) override
    {
        return InsertRecord(kGenerators, agent, generator);
    }

    bool AddCredential(DaemonHandle agent, CCredentialRecord& credential) override
    {
        return InsertRecord(kCredentials, agent, credential);
    }

    bool AddFilter(DaemonHandle agent, CFilterRecord& filter) override
    {
        return InsertRecord(kFilters, agent, filter);
    }

    bool SetStarted(DaemonHandle agent, bool started, uint32_t mode) override
    {
        auto guard = Lock();
        CStatement s(Db(), "UPDATE agents SET started = ?, mode = ? WHERE handle = ?");
        s.Int(started ? 1 : 0).Int(mode).Int(agent);
        return s.Run();
    }

    bool Remove(DaemonHandle handle) override
    {
        auto guard = Lock();
        if (!Exec("BEGIN IMMEDIATE"))
            return false;
        bool ok = true;
        for (const CTable* table : kRecordTables) {
            CStatement s(Db(), (std::string("DELETE FROM ") + table->name + " WHERE handle = ?").c_str());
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
            CStatement s(Db(), "UPDATE agents SET registered_until = ?, last_invite = ?, last_wake = ? "
                               "WHERE handle = ?");
            ok = ok && s.Int(a.registeredUntil).Int(a.lastInvite).Int(a.lastWake).Int(a.agent).Run();
        }
        for (const auto& wake : hostWakes) {
            CStatement s(Db(), "UPDATE hosts SET last_wake = ? WHERE id = ?");
            ok = ok && s.Int(wake.second).Int(wake.first).Run();
        }
        return Finish(ok);
    }

    bool LoadMissedCalls(int64_t host, std::vector<CMissedCallRecord>& calls) override
    {
        auto guard = Lock();
        calls.clear();
        CStatement s(Db(), "SELECT id, uri, display_name, first_call, last_call, attempts FROM missed_calls "
                           "WHERE host = ? ORDER BY id");
        s.Int(host);
        while (s.Row()) {
            CMissedCallRecord record;
            record.id = s.ColumnInt(0);
            CColumnReader columns{s};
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
            CStatement s(Db(), "DELETE FROM missed_calls WHERE id = ? AND host = ?");
            ok = ok && s.Int(id).Int(host).Run();
        };
        for (int64_t id : removed)
            remove(id);
        for (const CMissedCallRecord& record : changed) {
            if (record.id)
                remove(record.id);
            // A host unpaired since the call was noted takes its callers with it, also the ones still in flight.
            CStatement s(Db(), "INSERT INTO missed_calls(host, uri, display_name, first_call, last_call, attempts) "
                               "SELECT ?, ?, ?, ?, ?, ? WHERE EXISTS (SELECT 1 FROM hosts WHERE id = ?)");
            s.Int(host);
            CColumnBinder fields{s};
            const_cast<CMissedCallRecord&>(record).Fields(fields);  // binding only reads the fields
            ok = ok && s.Int(host).Run();
        }
        return Finish(ok);
    }

    std::string LastError() const override
    {
        if (!m_note.empty())
            return m_note;
        return m_db ? sqlite3_errmsg(Db()) : "no database";
    }

private:
    sqlite3* Db() const { return m_db.get(); }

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
        CStatement list(Db(), "SELECT name FROM sqlite_master WHERE type = 'table'");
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
        CStatement header(Db(), "PRAGMA user_version");
        if (!header.Row())
            return false;
        version = header.ColumnInt(0);
        legacy = version == 0;
        if (legacy) {
            CStatement row(Db(), "SELECT value FROM meta WHERE key = 'schema'");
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
        std::vector<const char*> ours = {"hosts"};
        for (const CTable* table : kRecordTables)
            ours.push_back(table->name);
        for (const char* table : ours)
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
        CStatement check(Db(), "PRAGMA foreign_key_check");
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
            if (Exec(CurrentSchema().c_str()) && RunSteps(SqliteStoreSchemaVersion(), why) && Exec("COMMIT"))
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
        {
            CFd fd(::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
            if (!fd.Valid() || ::fchmod(fd.Get(), 0600) != 0) {
                why = std::strerror(errno);
                return false;
            }
        }
        int rc = SQLITE_OK;
        CDatabase reader = OpenDatabase(m_path, SQLITE_OPEN_READWRITE, rc);
        bool ok = rc == SQLITE_OK;
        if (ok) {
            sqlite3_busy_timeout(reader.get(), 5000);
            CStatement vacuum(reader.get(), "VACUUM INTO ?");
            ok = vacuum.Text(copy).Run();
        }
        if (!ok)
            why = reader ? sqlite3_errmsg(reader.get()) : "out of memory";
        reader.reset();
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
            CFd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
            if (!fd.Valid() || ::fsync(fd.Get()) != 0) {
                why = "cannot sync " + name + ": " + std::strerror(errno);
                return false;
            }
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
        if (sqlite3_wal_checkpoint_v2(Db(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) == SQLITE_OK)
            return true;
        m_note = "removed, but the removed bytes are still in the store's log: " + std::string(sqlite3_errmsg(Db()));
        return false;
    }

    bool Exec(const char* sql) { return sqlite3_exec(Db(), sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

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
            CStatement next(Db(), "SELECT value FROM meta WHERE key = 'next_handle'");
            if (next.Row())
                handle = next.ColumnInt(0);
        }
        if (handle < kFirstHandle || handle > 0xFFFFFFF0) {
            Exec("ROLLBACK");
            return false;
        }
        CStatement bump(Db(), "UPDATE meta SET value = value + 1 WHERE key = 'next_handle'");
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
        CStatement h(Db(), "SELECT id, name, mac, wake, token_hash, last_wake FROM hosts ORDER BY id");
        while (h.Row()) {
            hosts.emplace_back();
            ReadHost(h, hosts.back().host);
        }
        if (!h.Done())
            return false;
        // The agents' own columns, after their fields: what the daemon keeps of their life.
        const COwnColumns agentState = {"started", "mode", "registered_until", "last_invite", "last_wake"};
        auto readAgentState = [](CStatement& row, int column, CAgentRecord& agent) {
            agent.started = row.ColumnInt(column) != 0;
            agent.mode = static_cast<uint32_t>(row.ColumnInt(column + 1));
            agent.activity.agent = agent.handle;
            agent.activity.registeredUntil = row.ColumnInt(column + 2);
            agent.activity.lastInvite = row.ColumnInt(column + 3);
            agent.activity.lastWake = row.ColumnInt(column + 4);
        };
        for (CHostState& state : hosts) {
            if (!SelectRecords(kDocuments, state.host.id, state.documents) ||
                !SelectRecords(kAgents, state.host.id, state.agents, agentState, readAgentState))
                return false;
            for (CAgentRecord& agent : state.agents)
                if (!SelectRecords(kGenerators, agent.handle, agent.generators) ||
                    !SelectRecords(kCredentials, agent.handle, agent.credentials) ||
                    !SelectRecords(kFilters, agent.handle, agent.filters))
                    return false;
        }
        return true;
    }

    // Inserts a record's fields under a fresh handle, and the daemon's own columns the table names after them.
    template <class Record, class BindOwn = void (*)(CStatement&)>
    bool InsertRecord(const CTable& table, int64_t parent, Record& record, COwnColumns ownColumns = {},
                      BindOwn bindOwn = [](CStatement&) {})
    {
        CColumnNames names = FieldNames<Record>();
        for (const char* column : ownColumns)
            names.Add(column);
        std::string sql = std::string("INSERT INTO ") + table.name + "(handle, " + table.parent + names.text +
                          ") VALUES(?, ?";
        for (size_t i = 0; i < names.count; ++i)
            sql += ", ?";
        sql += ")";
        return Insert(record.handle, [&](int64_t handle) {
            CStatement s(Db(), sql.c_str());
            s.Int(handle).Int(parent);
            CColumnBinder binder{s};
            record.Fields(binder);
            bindOwn(s);
            return s.Run();
        });
    }

    // Reads the records of one owning row in the order they were added: the fields, then the table's own columns
    // that readOwn takes from the given column on.
    template <class Record, class ReadOwn = void (*)(CStatement&, int, Record&)>
    bool SelectRecords(const CTable& table, int64_t parent, std::vector<Record>& records, COwnColumns ownColumns = {},
                       ReadOwn readOwn = [](CStatement&, int, Record&) {})
    {
        CColumnNames names = FieldNames<Record>();
        for (const char* column : ownColumns)
            names.Add(column);
        std::string sql = "SELECT handle" + names.text + " FROM " + table.name + " WHERE " + table.parent +
                          " = ? ORDER BY handle";
        CStatement rows(Db(), sql.c_str());
        rows.Int(parent);
        while (rows.Row()) {
            Record record;
            record.handle = static_cast<DaemonHandle>(rows.ColumnInt(0));
            CColumnReader reader{rows};
            record.Fields(reader);
            if (!reader.ok)
                return false;
            readOwn(rows, reader.column, record);
            records.push_back(std::move(record));
        }
        return rows.Done();
    }

    CDatabase m_db;
    std::string m_path;
    std::vector<std::string> m_steps;
    std::mutex m_lock;
    std::string m_note;  // why the last call failed when SQLite's own message would mislead
};

}  // namespace

std::unique_ptr<IAgentStore> OpenSqliteStore(const std::string& path, std::string& error, EStoreOpening opening)
{
    return OpenSqliteStoreWithSteps(path, {}, error, opening);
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
