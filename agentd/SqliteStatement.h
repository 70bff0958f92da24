// The few shapes the SQLite store talks to SQLite through: a prepared statement that binds and reads in order, the
// walkers that bind and read a record's field list (agent/remote/Protocol.h) as columns, and an owned connection.
#pragma once

#include "platform/Secret.h"

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>

namespace Agentd {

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

CDatabase OpenDatabase(const std::string& path, int flags, int& rc);

}  // namespace Agentd
