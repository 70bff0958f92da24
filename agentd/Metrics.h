// What the daemon tells a Prometheus scraper: its figures, their text exposition, the HTTP server that hands it out
// (GET /metrics alone, on an address the administrator chose), and the store wrapper that counts its writes. Only
// totals: no host name, handle or token ever reaches a scraper.
#pragma once

#include "agentd/Store.h"

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct MHD_Daemon;

namespace Agentd {

struct CMetricFigures {
    uint64_t hosts = 0;
    uint64_t agentsStarted = 0;
    uint64_t agentsStopped = 0;
    uint64_t registrations = 0;         // 2xx answers to the agents' REGISTERs, the engine's count
    uint64_t registrationFailures = 0;  // runs of failures that cost an agent its registration
    uint64_t invitesAnswered = 0;       // the engine's count
    uint64_t wakes = 0;                 // bursts of magic packets begun
    uint64_t wakeSendFailures = 0;      // magic packets (per interface) that could not be sent
    uint64_t controlAccepted = 0;
    std::vector<std::pair<std::string, uint64_t>> controlRefused;  // reason label, count; every reason, even at 0
    uint64_t storeWrites = 0;
    uint64_t storeWriteFailures = 0;
};

// The figures in Prometheus' text exposition format (version 0.0.4), each with its HELP and TYPE lines.
std::string MetricsText(const CMetricFigures& figures);

// Counts every write the daemon asks of a store, and the ones that failed; reads pass through uncounted.
class CCountingStore : public IAgentStore {
public:
    explicit CCountingStore(IAgentStore& inner) : m_inner(inner) {}

    bool AddHost(CHostRecord& host, std::string& error) override { return Count(m_inner.AddHost(host, error)); }
    bool RemoveHost(const std::string& name, std::string& error) override
    {
        return Count(m_inner.RemoveHost(name, error));
    }
    bool FindHost(const std::string& name, CHostRecord& host) override { return m_inner.FindHost(name, host); }
    bool Load(std::vector<CHostState>& hosts) override { return m_inner.Load(hosts); }
    bool AddDocument(int64_t host, CDocumentRecord& document) override
    {
        return Count(m_inner.AddDocument(host, document));
    }
    bool AddAgent(int64_t host, CAgentRecord& agent) override { return Count(m_inner.AddAgent(host, agent)); }
    bool AddGenerator(DaemonHandle agent, CGeneratorRecord& generator) override
    {
        return Count(m_inner.AddGenerator(agent, generator));
    }
    bool AddCredential(DaemonHandle agent, CCredentialRecord& credential) override
    {
        return Count(m_inner.AddCredential(agent, credential));
    }
    bool AddFilter(DaemonHandle agent, CFilterRecord& filter) override
    {
        return Count(m_inner.AddFilter(agent, filter));
    }
    bool SetStarted(DaemonHandle agent, bool started, uint32_t mode) override
    {
        return Count(m_inner.SetStarted(agent, started, mode));
    }
    bool Remove(DaemonHandle handle) override { return Count(m_inner.Remove(handle)); }
    bool SaveActivity(const std::vector<CAgentActivity>& agents,
                      const std::vector<std::pair<int64_t, int64_t>>& hostWakes) override
    {
        return Count(m_inner.SaveActivity(agents, hostWakes));
    }
    bool LoadMissedCalls(int64_t host, std::vector<CMissedCallRecord>& calls) override
    {
        return m_inner.LoadMissedCalls(host, calls);
    }
    bool SaveMissedCalls(int64_t host, const std::vector<CMissedCallRecord>& changed,
                         const std::vector<int64_t>& removed) override
    {
        return Count(m_inner.SaveMissedCalls(host, changed, removed));
    }
    std::string LastError() const override { return m_inner.LastError(); }

    uint64_t Writes() const { return m_nWrites.load(std::memory_order_relaxed); }
    uint64_t Failures() const { return m_nFailures.load(std::memory_order_relaxed); }

private:
    bool Count(bool done)
    {
        m_nWrites.fetch_add(1, std::memory_order_relaxed);
        if (!done)
            m_nFailures.fetch_add(1, std::memory_order_relaxed);
        return done;
    }

    IAgentStore& m_inner;
    std::atomic<uint64_t> m_nWrites{0};
    std::atomic<uint64_t> m_nFailures{0};
};

struct CMetricsLimits {
    unsigned connections = 16;           // at once, in all; more wait unread in the listen queue
    unsigned connectionsPerAddress = 4;  // beyond it, closed at once
    unsigned timeoutSeconds = 10;        // a connection silent this long is closed
};

// Serves GET /metrics on its own thread; any other path is 404, any other method on it 405. What a request brings
// beyond its head is never read: a body only gets the connection closed after the answer.
class CMetricsServer {
public:
    using CRender = std::function<std::string()>;
    CMetricsServer(const sockaddr_in& address, CRender render, const CMetricsLimits& limits = CMetricsLimits());
    ~CMetricsServer();
    CMetricsServer(const CMetricsServer&) = delete;
    CMetricsServer& operator=(const CMetricsServer&) = delete;

    bool Start(std::string& error);
    // Closes the port and waits for the server's thread: render is not called after it.
    void Stop();
    uint16_t Port() const { return m_nPort; }

private:
    sockaddr_in m_address;
    CRender m_render;
    CMetricsLimits m_limits;
    MHD_Daemon* m_daemon = nullptr;
    uint16_t m_nPort = 0;
};

}  // namespace Agentd
