// One run of a started agent: its sockets, its threads and the snapshot of the configuration it works from. A run
// is built by StartAgent and ends when StopAgent asks it to; the agent record reads its status while it runs.
#pragma once

#include "agent/soft/SipMessages.h"
#include "agent/soft/SoftNetAgent.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace SoftAgent {

// Delivers events to the host's callback or queue; shared by the agent and its runs.
class CEventSink {
public:
    CEventSink(std::function<void(const CEvent&)> callback, size_t limit);
    bool Wanted() const { return m_bWanted; }
    void Post(CEvent event);
    bool Wait(CEvent& event, unsigned timeoutMs);

private:
    std::function<void(const CEvent&)> m_callback;
    size_t m_nLimit;
    bool m_bWanted;
    std::mutex m_lock;
    std::condition_variable m_posted;
    std::deque<CEvent> m_queue;
};

enum CounterId {
    kCountReceived,
    kCountDroppedMalformed,
    kCountDroppedOversized,
    kCountDroppedUnmatched,
    kCountDroppedStray,
    kCountKeepalivesReceived,
    kCountInvitesAnswered,
    kCountRetransmissionsAnswered,
    kCountAcksAbsorbed,
    kCountRequestsSent,
    kCountRequestRetransmissions,
    kCountKeepalivesSent,
    kCountRegistrations,
    kCountChallenges,
    kCountSendErrors,
    kCountConnectionsAccepted,
    kCountConnectionsRefused,
    kCountConnectionsClosed,
    kCounterCount
};

// Counters striped per thread so that answering threads never share a cache line.
struct CCounterSet {
    static constexpr unsigned kStripes = 16;
    struct alignas(64) CStripe {
        std::atomic<uint64_t> values[kCounterCount] = {};
    };
    CStripe stripes[kStripes];

    void Add(unsigned stripe, CounterId id, uint64_t n = 1)
    {
        stripes[stripe % kStripes].values[id].fetch_add(n, std::memory_order_relaxed);
    }
    CCounters Snapshot() const;
};

// What a run reports back to its agent record.
struct CRunStatus {
    std::atomic<ULONG> state{kAgentStopped};
    std::atomic<ULONG> reason{kReasonNone};
    std::atomic<ULONG> generatorState{kGeneratorIdle};
    std::atomic<ULONG> generatorError{0};
    std::atomic<ULONG> granted{0};
};

// The configuration a run works from, copied at start.
struct CRunConfig {
    AgentHandle agent = 0;
    COptions options;
    bool hasGenerator = false;
    std::string serverAddress;
    USHORT serverPort = 0;
    ULONG transport = 0;  // 0 UDP, 1 TCP
    std::string registerText;
    ULONG retransmitSeconds = 0;
    ULONG keepaliveSeconds = 0;
    bool hasCredential = false;
    std::string user;
    std::string password;
    struct CRule {
        std::string method;
        CResponseDocument document;
    };
    std::vector<CRule> rules;
    ~CRunConfig();
};

class CSession {
public:
    // Opens the sockets and starts the threads; null with a failure in hr.
    static std::unique_ptr<CSession> Start(CRunConfig config, std::shared_ptr<CRunStatus> status,
                                           std::shared_ptr<CEventSink> events,
                                           std::shared_ptr<CCounterSet> counters, HRESULT& hr);
    ~CSession();
    CSession(const CSession&) = delete;
    CSession& operator=(const CSession&) = delete;

    // Asks the threads to end; the stop has completed once Finished() is true.
    void RequestStop();
    bool Finished() const { return m_nRunning.load() == 0; }
    void Join();

    const std::string& LocalAddress() const { return m_localAddress; }
    USHORT LocalPort() const { return m_nLocalPort; }

    class CImpl;

private:
    CSession();
    std::unique_ptr<CImpl> m_impl;
    std::vector<std::thread> m_threads;
    std::atomic<unsigned> m_nRunning{0};
    std::string m_localAddress;
    USHORT m_nLocalPort = 0;
};

}  // namespace SoftAgent
