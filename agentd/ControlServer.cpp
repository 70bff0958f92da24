#include "agentd/ControlServer.h"

#include "agentd/ControlConnection.h"

#include "agent/remote/Protocol.h"
#include "agentd/Address.h"
#include "agentd/Dispatch.h"
#include "agentd/TlsPolicy.h"
#include "platform/Fd.h"
#include "platform/Secret.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace Agentd {
namespace {

using Remote::CFrame;

constexpr uint64_t kListenerId = 0;
constexpr uint64_t kWakeId = 1;
constexpr unsigned kAcceptsPerTurn = 256;
constexpr unsigned kAcceptPauseMs = 100;

uint64_t NowMs()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

std::string PeerText(const sockaddr_in& address)
{
    return ControlAddressText(address.sin_addr.s_addr) + ":" + std::to_string(ntohs(address.sin_port));
}

}  // namespace

const char* ControlErrorText(uint32_t code)
{
    switch (code) {
    case Remote::kErrorBadVersion: return "unsupported protocol version";
    case Remote::kErrorOversized: return "frame too large";
    case Remote::kErrorMalformed: return "malformed frame";
    case Remote::kErrorNotAuthenticated: return "HELLO with a paired host and its token must come first";
    case Remote::kErrorIdleTimeout: return "idle for too long";
    case Remote::kErrorUnknownType: return "unknown frame type";
    }
    return "error";
}

std::string ControlAddressText(uint32_t address)
{
    in_addr in{};
    in.s_addr = address;
    char host[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &in, host, sizeof(host));
    return host;
}

CControlServer::CControlServer(const CControlSettings& settings, CAuthenticator authenticate, CLog& log)
    : m_settings(settings),
      m_authenticate(std::move(authenticate)),
      m_log(log),
      m_sources(m_settings.limits),
      m_limiter(settings.limits.logIntervalMs),
      m_readBuffer(16384)
{
}

CControlServer::~CControlServer()
{
    // Stop must come first: the connection threads make their SSL objects from m_ctx, which may be
    // freed only once they are done.
    Stop();
    if (m_ctx)
        SSL_CTX_free(m_ctx);
}

bool CControlServer::Start(std::string& error)
{
    // A peer that vanishes mid-write must cost a failed write, not the process.
    ::signal(SIGPIPE, SIG_IGN);
    m_ctx = SSL_CTX_new(TLS_server_method());
    if (!m_ctx || !ApplyServerTlsPolicy(m_ctx)) {
        error = "cannot set up TLS";
        return false;
    }
    // An idle connection keeps its TLS state and no buffers; a write may be taken in parts and retried from a
    // buffer that has moved.
    SSL_CTX_set_mode(m_ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                                SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_CTX_use_certificate_file(m_ctx, m_settings.certificatePath.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(m_ctx, m_settings.keyPath.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(m_ctx) != 1) {
        error = "cannot load the identity from " + m_settings.certificatePath + " and " + m_settings.keyPath +
                " (run vell-agentd init first)";
        return false;
    }
    m_listen.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    int on = 1;
    if (!m_listen.Valid() || ::setsockopt(m_listen.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        ::bind(m_listen.Get(), reinterpret_cast<const sockaddr*>(&m_settings.address), sizeof(m_settings.address)) !=
            0 ||
        ::listen(m_listen.Get(), 512) != 0) {
        error = "cannot listen on " + PeerText(m_settings.address) + ": " + BindProblem(m_settings.address, errno);
        return false;
    }
    sockaddr_in bound{};
    socklen_t length = sizeof(bound);
    ::getsockname(m_listen.Get(), reinterpret_cast<sockaddr*>(&bound), &length);
    m_nPort = ntohs(bound.sin_port);
    m_wake = Platform::MakeSignal();
    m_epoll.Reset(::epoll_create1(EPOLL_CLOEXEC));
    epoll_event listenEvent{};
    listenEvent.events = EPOLLIN;
    listenEvent.data.u64 = kListenerId;
    epoll_event wakeEvent{};
    wakeEvent.events = EPOLLIN;
    wakeEvent.data.u64 = kWakeId;
    if (!m_wake.Valid() || !m_epoll.Valid() ||
        ::epoll_ctl(m_epoll.Get(), EPOLL_CTL_ADD, m_listen.Get(), &listenEvent) != 0 ||
        ::epoll_ctl(m_epoll.Get(), EPOLL_CTL_ADD, m_wake.Get(), &wakeEvent) != 0) {
        error = "cannot set up the control port's event loop: " + ErrnoText(errno);
        return false;
    }
    m_bStopping = false;
    m_bWorkersStopping = false;
    try {
        for (unsigned i = 0; i < std::max(1u, m_settings.limits.workers); ++i)
            m_workers.emplace_back(&CControlServer::WorkerLoop, this);
        m_loopThread = std::thread(&CControlServer::Loop, this);
    } catch (const std::exception&) {
        error = "cannot start the control port's threads";
        Stop();
        return false;
    }
    return true;
}

CControlCounters CControlServer::Counters() const
{
    CControlCounters counters;
    counters.accepted = m_nAccepted.load();
    counters.refusedMaxConnections = m_nRefusedMaxConnections.load();
    counters.refusedPending = m_nRefusedPending.load();
    counters.refusedOutOfMemory = m_nRefusedOutOfMemory.load();
    counters.refusedCredentials = m_nRefusedCredentials.load();
    counters.refusedBackoff = m_nUnchecked.load();
    return counters;
}

void CControlServer::Stop()
{
    m_bStopping = true;
    Platform::Signal(m_wake);
    if (m_loopThread.joinable())
        m_loopThread.join();
    {
        std::lock_guard<std::mutex> guard(m_jobLock);
        m_bWorkersStopping = true;
        m_jobPosted.notify_all();
    }
    for (std::thread& worker : m_workers)
        worker.join();
    m_workers.clear();
    m_jobs.clear();
    m_done.clear();
    m_listen.Reset();
    m_wake.Reset();
    m_epoll.Reset();
}

void CControlServer::WorkerLoop()
{
    for (;;) {
        std::unique_ptr<CJob> job;
        {
            std::unique_lock<std::mutex> guard(m_jobLock);
            m_jobPosted.wait(guard, [this] { return m_bWorkersStopping || !m_jobs.empty(); });
            if (m_bWorkersStopping)
                return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        if (job->hello) {
            Remote::CHello hello;
            if (Remote::DecodeHello(job->frame, hello)) {
                job->name.assign(reinterpret_cast<const char*>(hello.hostName.data), hello.hostName.size);
                job->host =
                    m_authenticate(job->name, reinterpret_cast<const char*>(hello.token.data), hello.token.size);
            }
        } else if (job->missedCalls) {
            job->ok = m_missedCalls(*job->host, job->frame, job->answer);
        } else {
            job->ok = DispatchCall(*job->host, job->frame, job->answer);
        }
        job->frame = CFrame();  // wiped as it goes: a HELLO's carries the token
        {
            std::lock_guard<std::mutex> guard(m_jobLock);
            m_done.push_back(std::move(job));
        }
        Platform::Signal(m_wake);
    }
}

void CControlServer::Loop()
{
    std::vector<epoll_event> events(256);
    while (!m_bStopping) {
        m_now = NowMs();
        uint64_t next = UINT64_MAX;
        if (!m_deadlines.empty())
            next = m_deadlines.begin()->first;
        if (m_acceptPausedUntil)
            next = std::min(next, m_acceptPausedUntil);
        int timeoutMs = -1;
        if (next != UINT64_MAX)
            timeoutMs = next <= m_now ? 0 : static_cast<int>(std::min<uint64_t>(next - m_now, 60000));
        int n = ::epoll_wait(m_epoll.Get(), events.data(), static_cast<int>(events.size()), timeoutMs);
        if (n < 0 && errno != EINTR)
            break;
        m_now = NowMs();
        for (int i = 0; i < n && !m_bStopping; ++i) {
            uint64_t id = events[i].data.u64;
            if (id == kListenerId) {
                AcceptAll();
                continue;
            }
            if (id == kWakeId) {
                FinishJobs();
                continue;
            }
            auto found = m_connections.find(id);
            if (found == m_connections.end())
                continue;
            CConnection& c = *found->second;
            // A reset connection stays readable for epoll; one whose job is out would be reported again and again.
            if (c.busy && (events[i].events & (EPOLLERR | EPOLLHUP))) {
                Close(c, "closed by the peer");
                continue;
            }
            Progress(c);
        }
        while (!m_deadlines.empty() && m_deadlines.begin()->first <= m_now) {
            auto found = m_connections.find(m_deadlines.begin()->second);
            if (found == m_connections.end()) {
                m_deadlines.erase(m_deadlines.begin());
                continue;
            }
            SetDeadline(*found->second, 0);
            Expire(*found->second);
        }
        if (m_acceptPausedUntil && m_now >= m_acceptPausedUntil) {
            m_acceptPausedUntil = 0;
            epoll_event listenEvent{};
            listenEvent.events = EPOLLIN;
            listenEvent.data.u64 = kListenerId;
            ::epoll_ctl(m_epoll.Get(), EPOLL_CTL_MOD, m_listen.Get(), &listenEvent);
        }
    }
    while (!m_connections.empty())
        Close(*m_connections.begin()->second, "closed");
}

void CControlServer::AcceptAll()
{
    const CControlLimits& limits = m_settings.limits;
    for (unsigned i = 0; i < kAcceptsPerTurn; ++i) {
        sockaddr_in peer{};
        socklen_t length = sizeof(peer);
        CFd fd(::accept4(m_listen.Get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd.Valid()) {
            // Out of descriptors the listener stays readable: pause instead of spinning until one is free.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                m_acceptPausedUntil = m_now + kAcceptPauseMs;
                epoll_event listenEvent{};
                listenEvent.data.u64 = kListenerId;
                ::epoll_ctl(m_epoll.Get(), EPOLL_CTL_MOD, m_listen.Get(), &listenEvent);
            }
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        uint32_t address = peer.sin_addr.s_addr;
        std::string peerText = PeerText(peer);
        bool reserved = false;
        unsigned fromAddress = m_sources.Pending(address);
        std::string why;
        std::atomic<uint64_t>* refusals = &m_nRefusedPending;
        if (m_nAuthenticated >= m_settings.maxConnections) {
            why = "refused: " + std::to_string(m_nAuthenticated) + " connections open";
            refusals = &m_nRefusedMaxConnections;
        }
        else if (m_nPending >= limits.pending)
            why = "turned away: " + std::to_string(m_nPending) + " connections waiting for a HELLO";
        else if (fromAddress >= limits.pendingPerAddress)
            why = "turned away: " + std::to_string(fromAddress) + " connections from " + ControlAddressText(address) +
                  " waiting for a HELLO";
        std::unique_ptr<CConnection> c;
        if (why.empty()) {
            try {
                c.reset(new CConnection);
                c->ssl.reset(SSL_new(m_ctx));
                m_sources.Reserve(address, m_now);
                reserved = true;
            } catch (const std::exception&) {
                c.reset();
            }
            if (!c || !c->ssl || SSL_set_fd(c->ssl.get(), fd.Get()) != 1) {
                why = "refused: out of memory";
                refusals = &m_nRefusedOutOfMemory;
            }
        }
        if (!why.empty()) {
            // The line first: whoever sees the close can find it.
            LogLimited("turned away", address, "control: connection from " + peerText + " " + why);
            ++m_nTurnedAway;
            ++*refusals;
            fd.Reset();
            ERR_clear_error();
            if (reserved)
                m_sources.Forget(address, m_now);
            continue;
        }
        int on = 1;
        ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        c->id = m_nNextId++;
        c->fd = std::move(fd);
        c->address = address;
        c->peer = peerText;
        c->helloDeadline = m_now + m_settings.handshakeMs;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = c->id;
        if (::epoll_ctl(m_epoll.Get(), EPOLL_CTL_ADD, c->fd.Get(), &event) != 0) {
            m_sources.Forget(address, m_now);
            continue;
        }
        c->events = EPOLLIN;
        ++m_nAccepted;
        m_sources.AddPending(address);
        ++m_nPending;
        ++m_nOpen;
        CConnection& added = *c;
        m_connections[c->id] = std::move(c);
        SetDeadline(added, added.helloDeadline);
    }
}

void CControlServer::Post(CConnection& c, std::unique_ptr<CJob> job)
{
    job->connection = c.id;
    job->frameId = job->frame.id;
    c.busy = true;
    // The wait is ours, not the peer's: no deadline runs while a job is out.
    SetDeadline(c, 0);
    std::lock_guard<std::mutex> guard(m_jobLock);
    m_jobs.push_back(std::move(job));
    m_jobPosted.notify_one();
}

void CControlServer::FinishJobs()
{
    Platform::Drain(m_wake);
    std::deque<std::unique_ptr<CJob>> done;
    {
        std::lock_guard<std::mutex> guard(m_jobLock);
        done.swap(m_done);
    }
    for (std::unique_ptr<CJob>& job : done)
        FinishJob(*job);
}

void CControlServer::FinishJob(CJob& job)
{
    auto found = m_connections.find(job.connection);
    if (found == m_connections.end()) {
        job.answer.Wipe();
        return;
    }
    CConnection& c = *found->second;
    c.busy = false;
    if (job.hello) {
        if (!OnHelloChecked(c, job))
            return;
    } else if (!job.ok) {
        job.answer.Wipe();
        Answer(c, job.frameId, Remote::kErrorMalformed, ControlErrorText(Remote::kErrorMalformed),
               job.missedCalls ? "malformed MISSED_CALLS" : "malformed CALL");
    } else {
        c.out = std::move(job.answer);
        c.outOffset = 0;
        Touch(c);
    }
    Progress(c);
}

void CControlServer::LogLimited(const char* kind, uint32_t address, const std::string& line)
{
    uint64_t held = 0;
    std::string addressText = ControlAddressText(address);
    if (!m_limiter.Allow(std::string(kind) + " " + addressText, m_now, held))
        return;
    if (held)
        m_log.Line("%s (and %llu more %s from %s since the last line)", line.c_str(),
                   static_cast<unsigned long long>(held), kind, addressText.c_str());
    else
        m_log.Line("%s", line.c_str());
}

}  // namespace Agentd
