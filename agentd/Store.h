// What the daemon keeps so that nothing is lost when it stops, crashes or is killed: its hosts, and everything each
// host gave its agents, in the form needed to give it to a fresh backend again. One small interface, so that the
// single-machine SQLite store can later give way to a database that a fleet of daemons shares.
#pragma once

#include "agent/remote/Protocol.h"
#include "agentd/MissedCallRecord.h"
#include "platform/Secret.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Agentd {

// The handles the daemon hands its hosts. The store gives them out, never twice, so they stay valid across
// restarts whatever the backend's own handles become.
using DaemonHandle = uint32_t;

struct CHostRecord {
    int64_t id = 0;
    std::string name;
    std::string mac;          // "AA:BB:CC:DD:EE:FF"
    std::string wake;         // "ADDRESS:PORT", where the magic packet goes
    std::string tokenHash;    // SHA-256 of the pairing token, 32 bytes
    int64_t lastWake = 0;     // Unix seconds; 0: never
};

// Each record is what its call gave, in the call's own field list (agent/remote/Protocol.h), under the handle the
// store gave it; the store's columns are those fields, under the names the list gives them.
struct CDocumentRecord : Remote::CDocumentFields<Remote::COwnedForm> {
    DaemonHandle handle = 0;
};

struct CGeneratorRecord : Remote::CGeneratorFields<Remote::COwnedForm> {
    DaemonHandle handle = 0;
};

// The text holds the password: the backend needs it to answer Digest challenges.
struct CCredentialRecord : Remote::CCredentialFields<Remote::COwnedForm> {
    DaemonHandle handle = 0;
};

struct CFilterRecord : Remote::CFilterFields<Remote::COwnedForm> {
    DaemonHandle handle = 0;
};

// What `hosts` shows of an agent's life; kept apart from the configuration, written lazily.
struct CAgentActivity {
    DaemonHandle agent = 0;
    int64_t registeredUntil = 0;
    int64_t lastInvite = 0;
    int64_t lastWake = 0;
};

// The name is UTF-16LE bytes, as the host sent them. What follows the call's fields is the daemon's own.
struct CAgentRecord : Remote::CAgentFields<Remote::COwnedForm> {
    DaemonHandle handle = 0;
    bool started = false;
    uint32_t mode = 0;
    std::vector<CGeneratorRecord> generators;
    std::vector<CCredentialRecord> credentials;
    std::vector<CFilterRecord> filters;
    CAgentActivity activity;
};

struct CHostState {
    CHostRecord host;
    std::vector<CDocumentRecord> documents;  // in the order they were added
    std::vector<CAgentRecord> agents;
};

// Every write is durable when it returns true: the daemon answers a call only after its effect is stored.
class IAgentStore {
public:
    virtual ~IAgentStore() = default;

    // False with a reason (for example a host of that name exists already).
    virtual bool AddHost(CHostRecord& host, std::string& error) = 0;
    virtual bool RemoveHost(const std::string& name, std::string& error) = 0;
    virtual bool FindHost(const std::string& name, CHostRecord& host) = 0;
    virtual bool Load(std::vector<CHostState>& hosts) = 0;

    // Each Add gives the record a fresh handle.
    virtual bool AddDocument(int64_t host, CDocumentRecord& document) = 0;
    virtual bool AddAgent(int64_t host, CAgentRecord& agent) = 0;
    virtual bool AddGenerator(DaemonHandle agent, CGeneratorRecord& generator) = 0;
    virtual bool AddCredential(DaemonHandle agent, CCredentialRecord& credential) = 0;
    virtual bool AddFilter(DaemonHandle agent, CFilterRecord& filter) = 0;
    virtual bool SetStarted(DaemonHandle agent, bool started, uint32_t mode) = 0;
    // Removes a document, an agent (with everything it holds), a generator, a credential or a filter.
    virtual bool Remove(DaemonHandle handle) = 0;

    virtual bool SaveActivity(const std::vector<CAgentActivity>& agents,
                              const std::vector<std::pair<int64_t, int64_t>>& hostWakes) = 0;
    // The callers a host missed, by id (oldest change first).
    virtual bool LoadMissedCalls(int64_t host, std::vector<CMissedCallRecord>& calls) = 0;
    // In one transaction: deletes the records of these ids, and writes each changed record under a fresh id (its
    // old id, if any, deleted); nothing for a host that is gone meanwhile.
    virtual bool SaveMissedCalls(int64_t host, const std::vector<CMissedCallRecord>& changed,
                                 const std::vector<int64_t>& removed) = 0;
    virtual std::string LastError() const = 0;
};

enum class EStoreOpening {
    CreateIfMissing,  // init's: a new store, private from its first byte
    ExistingOnly,     // everything else: a store lost or not ours is refused, never replaced by an empty one
};

// The store of one daemon: an SQLite database in its state folder, readable only by the daemon's user. Removals
// leave nothing of what they removed in any of its files (the database, its log and its index).
// A store of an older schema is upgraded as it opens, in one transaction, with a copy of it kept as PATH.pre-vN
// (N the version reached, mode 0600) until the upgrade committed; if the upgrade fails the store is as it was and
// the copy stays. A store of a newer schema than this program's is refused and left untouched.
std::unique_ptr<IAgentStore> OpenSqliteStore(const std::string& path, std::string& error,
                                             EStoreOpening opening = EStoreOpening::CreateIfMissing);

// The schema version this program reads and writes (a store's PRAGMA user_version).
int64_t SqliteStoreSchemaVersion();

// For the tests: opens the store as a program would whose schema had these steps past this program's own, each
// step's SQL taking a store one version up.
std::unique_ptr<IAgentStore> OpenSqliteStoreWithSteps(const std::string& path, const std::vector<std::string>& steps,
                                                      std::string& error,
                                                      EStoreOpening opening = EStoreOpening::CreateIfMissing);

// For the tests: what the store's own connection answers to PRAGMA name (synchronous, journal_mode, secure_delete
// or foreign_keys); empty for any other name or store.
std::string SqliteStoreSetting(IAgentStore& store, const std::string& name);

}  // namespace Agentd
