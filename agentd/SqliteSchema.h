// The store's schema: the tables a new store is made with, from the records' field lists (agent/remote/Protocol.h)
// as they are now, and the steps, written out as they ran, that bring an older store to the same tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace Agentd {

// Handles start well above the backends' own, so that a stray backend handle is never mistaken for one of ours.
constexpr int64_t kFirstHandle = 0x10001;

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

// The record tables, in the order a host's records are loaded.
extern const CTable kDocuments;
extern const CTable kAgents;
extern const CTable kGenerators;
extern const CTable kCredentials;
extern const CTable kFilters;
extern const CTable* const kRecordTables[5];

// A record's field list as column names, for its statements.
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
CColumnNames FieldNames()
{
    CColumnNames names;
    Record().Fields(names);
    return names;
}

// The whole schema of a new store, at SqliteStoreSchemaVersion().
std::string CurrentSchema();

// The steps past version 1, in order: step i takes a store from version i + 1 to i + 2. Each is written out as
// it ran, never made from today's field lists: a store of any version must arrive at the same columns. A step
// runs with foreign keys off (so that it may rebuild a table), inside the one transaction of the whole upgrade.
const std::vector<std::string>& SchemaSteps();

}  // namespace Agentd
