// The control port: TLS (1.2 or later, the daemon's own certificate) over non-blocking sockets, every connection
// on one event loop, so that thousands of them cost memory for their TLS state and no thread each. A connection
// must open with a HELLO naming a paired host and its token, handshake included within one deadline however the
// bytes trickle in; then each CALL frame goes to that host's agents (on a small pool of workers, one frame of a
// connection at a time, so answers keep their order) and is answered with a RESULT. A frame that breaks the rules,
// a wrong version, a CALL before a good HELLO or a connection silent for too long gets an ERROR and is closed; the
// other connections never wait for it. A closed connection leaves the host's agents as they are.
//
// Strangers get a small budget: connections still without a good HELLO are capped in all and per source address,
// beyond which a new one is closed at once, so that a paired host always finds room. An address whose HELLOs keep
// being refused has its next ones refused unchecked for a while, growing with each refusal up to a cap and
// forgotten as it stays quiet. What a stranger can repeat is logged at most once a second per address.
#pragma once

#include "agent/remote/Protocol.h"
#include "agentd/ControlSources.h"
#include "agentd/HostAgents.h"
#include "agentd/Log.h"
#include "platform/Fd.h"

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace Agentd {

struct CControlSettings {
    std::string certificatePath;
    std::string keyPath;
    sockaddr_in address{};
    unsigned idleMs = 30000;
    unsigned handshakeMs = 10000;
    unsigned maxConnections = 1024;
    CControlLimits limits;
};

// What the port has done with its connections since it started.
struct CControlCounters {
    uint64_t accepted = 0;
    uint64_t refusedMaxConnections = 0;  // at accept, or at HELLO: as many hosts connected as allowed
    uint64_t refusedPending = 0;         // over the strangers' budget, in all or from their address
    uint64_t refusedOutOfMemory = 0;
    uint64_t refusedCredentials = 0;     // a HELLO for an unknown host or with a wrong token
    uint64_t refusedBackoff = 0;         // a HELLO refused unchecked
};

using CAuthenticator =
    std::function<std::shared_ptr<CHostAgents>(const std::string& name, const char* token, size_t length)>;
// Answers an authenticated host's MISSED_CALLS frame into writer (on a worker); false when the frame does not read.
using CMissedCallsHandler =
    std::function<bool(CHostAgents& host, const Remote::CFrame& frame, Remote::CFrameWriter& writer)>;

class CControlServer {
public:
    CControlServer(const CControlSettings& settings, CAuthenticator authenticate, CLog& log);
    ~CControlServer();
    CControlServer(const CControlServer&) = delete;
    CControlServer& operator=(const CControlServer&) = delete;

    // Before Start: who answers MISSED_CALLS. Without one the frame is refused as an unknown type, as by a daemon
    // that predates it.
    void SetMissedCallsHandler(CMissedCallsHandler handler) { m_missedCalls = std::move(handler); }
    bool Start(std::string& error);
    // Closes the port and every connection, and waits for the loop and the workers.
    void Stop();
    uint16_t Port() const { return m_nPort; }
    unsigned Connections() const { return m_nOpen.load(); }
    // Connections closed on arrival as over the strangers' budget, and HELLOs refused unchecked.
    uint64_t TurnedAway() const { return m_nTurnedAway.load(); }
    uint64_t RefusedUnchecked() const { return m_nUnchecked.load(); }
    CControlCounters Counters() const;

private:
    struct CConnection;
    struct CJob;

    void Loop();
    void WorkerLoop();
    void AcceptAll();
    // Takes a connection as far as it can go without waiting; it may be closed (and gone) on return.
    void Progress(CConnection& c);
    // The protocol, one frame at a time: true when a frame was taken (or the stream found broken and answered).
    bool HandleFrame(CConnection& c);
    // The next whole frame buffered, if any; a broken stream is answered with its ERROR.
    Remote::CFrameReader::Status ReadFrame(CConnection& c, Remote::CFrame& frame);
    // Before a good HELLO: only a HELLO, whose host and token a worker checks unless its address must wait.
    void OnHello(CConnection& c, Remote::CFrame frame);
    // After it: only CALLs, each run on a worker for the connection's host.
    void OnCall(CConnection& c, Remote::CFrame frame);
    void Post(CConnection& c, std::unique_ptr<CJob> job);
    // The workers' finished jobs, each back on its connection if that is still open.
    void FinishJobs();
    void FinishJob(CJob& job);
    // A HELLO's check answered: the connection is authenticated, refused, or closed (false: it is gone).
    bool OnHelloChecked(CConnection& c, CJob& job);
    void Expire(CConnection& c);
    void Answer(CConnection& c, uint32_t id, uint32_t code, const char* message, const char* closing);
    void Refuse(CConnection& c, uint32_t id);
    void Close(CConnection& c, const char* reason);
    void SetDeadline(CConnection& c, uint64_t deadline);
    void Touch(CConnection& c);
    void Watch(CConnection& c, uint32_t events);

    void LogLimited(const char* kind, uint32_t address, const std::string& line);

    CControlSettings m_settings;
    CAuthenticator m_authenticate;
    CMissedCallsHandler m_missedCalls;
    CLog& m_log;
    SSL_CTX* m_ctx = nullptr;
    CFd m_listen;
    CFd m_epoll;
    CFd m_wake;  // an eventfd: a stop, or a worker's finished job
    uint16_t m_nPort = 0;
    std::thread m_loopThread;
    std::vector<std::thread> m_workers;

    // The loop thread's own.
    std::map<uint64_t, std::unique_ptr<CConnection>> m_connections;
    std::set<std::pair<uint64_t, uint64_t>> m_deadlines;  // (when, connection id)
    CSourceBook m_sources;
    CLineLimiter m_limiter;
    uint64_t m_nNextId = 2;  // 0 and 1 name the listener and the eventfd in epoll
    unsigned m_nPending = 0;
    unsigned m_nAuthenticated = 0;
    uint64_t m_acceptPausedUntil = 0;
    uint64_t m_now = 0;  // steady milliseconds, read once per turn of the loop
    std::vector<uint8_t> m_readBuffer;

    std::mutex m_jobLock;
    std::condition_variable m_jobPosted;
    std::deque<std::unique_ptr<CJob>> m_jobs;
    std::deque<std::unique_ptr<CJob>> m_done;
    bool m_bWorkersStopping = false;
    std::atomic<bool> m_bStopping{false};

    std::atomic<unsigned> m_nOpen{0};
    std::atomic<uint64_t> m_nTurnedAway{0};
    std::atomic<uint64_t> m_nUnchecked{0};
    std::atomic<uint64_t> m_nAccepted{0};
    std::atomic<uint64_t> m_nRefusedMaxConnections{0};
    std::atomic<uint64_t> m_nRefusedPending{0};
    std::atomic<uint64_t> m_nRefusedOutOfMemory{0};
    std::atomic<uint64_t> m_nRefusedCredentials{0};
};

}  // namespace Agentd
