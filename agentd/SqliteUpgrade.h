// Opening a store as this program's schema: telling one of ours from any other database, making a new one, and
// bringing an older one up to this version in one transaction, with a copy of it kept until the upgrade committed.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace Agentd {

class CSqliteSchemaUpgrade {
public:
    // steps: this program's steps past version 1 (SchemaSteps(), and a test's own after them).
    CSqliteSchemaUpgrade(sqlite3* db, const std::string& path, const std::vector<std::string>& steps)
        : m_db(db), m_path(path), m_steps(steps)
    {
    }

    bool ListTables(std::set<std::string>& tables, std::string& error);
    // Whether the database with these tables is a store this program reads, before anything is written to it.
    bool CheckOurs(const std::set<std::string>& tables, std::string& error);
    // Makes the tables of a new store, at the newest version.
    bool Create(std::string& error);
    bool Upgrade(std::string& error);

private:
    int64_t KnownVersion() const { return 1 + static_cast<int64_t>(m_steps.size()); }
    bool ReadVersion(int64_t& version, bool& legacy);
    bool CheckVersion(int64_t version, std::string& error);
    bool RunSteps(int64_t from, std::string& why);
    std::string CopyPath(int64_t version) const;
    bool KeepCopy(const std::string& copy, std::string& why);
    bool RemoveCopy(const std::string& copy, std::string& error);
    bool Exec(const char* sql) { return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
    std::string LastError() const { return sqlite3_errmsg(m_db); }

    sqlite3* m_db;
    const std::string& m_path;
    const std::vector<std::string>& m_steps;
};

}  // namespace Agentd
