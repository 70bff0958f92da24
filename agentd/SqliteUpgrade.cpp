#include "agentd/SqliteUpgrade.h"

#include "agentd/SqliteFile.h"
#include "agentd/SqliteSchema.h"
#include "agentd/SqliteStatement.h"
#include "agentd/Store.h"
#include "platform/Fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Agentd {

bool CSqliteSchemaUpgrade::ListTables(std::set<std::string>& tables, std::string& error)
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
bool CSqliteSchemaUpgrade::ReadVersion(int64_t& version, bool& legacy)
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

bool CSqliteSchemaUpgrade::CheckVersion(int64_t version, std::string& error)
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

bool CSqliteSchemaUpgrade::CheckOurs(const std::set<std::string>& tables, std::string& error)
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
bool CSqliteSchemaUpgrade::RunSteps(int64_t from, std::string& why)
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

bool CSqliteSchemaUpgrade::Create(std::string& error)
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
std::string CSqliteSchemaUpgrade::CopyPath(int64_t version) const
{
    return m_path + ".pre-v" + std::to_string(version);
}

// Brings an older store up to this program's version in one transaction, holding the write lock from the
// version's reading to the commit, so that two programs opening the store at once upgrade it once. A copy is
// kept beside it until the upgrade committed, then removed: it would hold credentials that are removed later.
bool CSqliteSchemaUpgrade::Upgrade(std::string& error)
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
bool CSqliteSchemaUpgrade::KeepCopy(const std::string& copy, std::string& why)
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

// Also after a crash between an upgrade's commit and the copy's removal: the store opened at its version
// needs the copy no more.
bool CSqliteSchemaUpgrade::RemoveCopy(const std::string& copy, std::string& error)
{
    if (::unlink(copy.c_str()) == 0 || errno == ENOENT)
        return true;
    error = m_path + " is at schema " + std::to_string(KnownVersion()) + ", but its copy from before the " +
            "upgrade could not be removed: " + std::strerror(errno) + ": remove " + copy;
    return false;
}

}  // namespace Agentd
