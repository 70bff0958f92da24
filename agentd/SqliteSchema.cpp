#include "agentd/SqliteSchema.h"

#include "agentd/Store.h"

namespace Agentd {
namespace {

// What every version of the store has had as it is: the handle counter and the paired hosts.
const char* const kBaseSchema = R"SQL(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL);
INSERT OR IGNORE INTO meta(key, value) VALUES('next_handle', 65537);
CREATE TABLE IF NOT EXISTS hosts(
  id INTEGER PRIMARY KEY, name TEXT UNIQUE NOT NULL, mac TEXT NOT NULL, wake TEXT NOT NULL,
  token_hash BLOB NOT NULL, last_wake INTEGER NOT NULL DEFAULT 0);
)SQL";

// The walkers over a record's field list, by column.
struct CColumnDeclarations {
    std::string text;
    void U32(const char* name, const uint32_t&) { Add(name, "INTEGER NOT NULL DEFAULT 0"); }
    template <class Bytes>
    void Text(const char* name, const Bytes&) { Add(name, "BLOB NOT NULL DEFAULT x''"); }
    void Name(const char* name, const std::string&) { Add(name, "BLOB NOT NULL DEFAULT x''"); }
    void Add(const char* name, const char* declaration) { text += std::string(", ") + name + " " + declaration; }
};

template <class Record>
std::string FieldColumns()
{
    CColumnDeclarations columns;
    Record().Fields(columns);
    return columns.text;
}

// The callers each host missed while it slept (added in version 3). AUTOINCREMENT: an id is never given twice, so
// a host's "taken up to" can only name what it was given.
const char* const kMissedCallsSchema = R"SQL(
CREATE TABLE missed_calls(
  id INTEGER PRIMARY KEY AUTOINCREMENT, host INTEGER NOT NULL REFERENCES hosts(id) ON DELETE CASCADE,
  uri BLOB NOT NULL, display_name BLOB NOT NULL, first_call INTEGER NOT NULL,
  last_call INTEGER NOT NULL, attempts INTEGER NOT NULL);
CREATE INDEX missed_calls_by_host ON missed_calls(host, id);
)SQL";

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

}  // namespace

const CTable kDocuments = {"documents", "host", "hosts(id)", "", FieldColumns<CDocumentRecord>};
const CTable kAgents = {"agents", "host", "hosts(id)",
                        "started INTEGER NOT NULL DEFAULT 0, mode INTEGER NOT NULL DEFAULT 0, "
                        "registered_until INTEGER NOT NULL DEFAULT 0, last_invite INTEGER NOT NULL DEFAULT 0, "
                        "last_wake INTEGER NOT NULL DEFAULT 0",
                        FieldColumns<CAgentRecord>};
const CTable kGenerators = {"generators", "agent", "agents(handle)", "", FieldColumns<CGeneratorRecord>};
const CTable kCredentials = {"credentials", "agent", "agents(handle)", "", FieldColumns<CCredentialRecord>};
const CTable kFilters = {"filters", "agent", "agents(handle)", "", FieldColumns<CFilterRecord>};
const CTable* const kRecordTables[5] = {&kDocuments, &kAgents, &kGenerators, &kCredentials, &kFilters};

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

// The steps past version 1, in order: step i takes a store from version i + 1 to i + 2. Each is written out as
// it ran, never made from today's field lists: a store of any version must arrive at the same columns. A step
// runs with foreign keys off (so that it may rebuild a table), inside the one transaction of the whole upgrade.
const std::vector<std::string>& SchemaSteps()
{
    static const std::vector<std::string> steps = {kStepNamedColumns, kMissedCallsSchema};
    return steps;
}

}  // namespace Agentd
