// The store on SQLite: one connection behind a lock, every change in a transaction of its own, a host's records
// read and written through their field lists. Its schema, its upgrade, its statements and the checks on its files
// are units of their own (SqliteSchema, SqliteUpgrade, SqliteStatement, SqliteFile).
#include "agentd/Store.h"

#include "agentd/SqliteFile.h"
#include "agentd/SqliteSchema.h"
#include "agentd/SqliteStatement.h"
#include "agentd/SqliteUpgrade.h"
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
        CSqliteSchemaUpgrade schema(Db(), m_path, m_steps);
        std::set<std::string> tables;
        if (!schema.ListTables(tables, error))
            return false;
        // Only a database without a single table is new; anything else is checked as the store it claims to be.
        bool fresh = creating && tables.empty();
        // Before any pragma writes to it: an empty, foreign or newer database is left as it was found.
        if (!fresh && !schema.CheckOurs(tables, error))
            return false;
        // WAL with synchronous=FULL: a write that returned is on disk, also across a power cut. secure_delete
        // overwrites removed credentials in the file instead of leaving them in free pages.
        if (!Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA secure_delete=ON;")) {
            error = "cannot prepare the store " + path + ": " + LastError();
            return false;
        }
        if (!(fresh ? schema.Create(error) : schema.Upgrade(error)))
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

    // Call it only after a successful BEGIN. A COMMIT can fail and leave the transaction open; the
    // ROLLBACK then closes it, as otherwise the next BEGIN on this connection would be refused.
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

    // Columns are read by position, so the SELECT in FindHost and the one in LoadLocked must list
    // them in this same order.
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
