/*
 * Runs the listening side and spreads TCP connections over the workers. The acceptor thread takes
 * connections off the listener, refuses those over the limit and hands the others to a worker,
 * which from then on owns the descriptor. Sends and closes for a run become commands posted to the
 * worker its id selects, so the calling thread does no socket work. Configure comes first, then
 * Open, then Start; Stop ends the threads but leaves the worker objects in place. The count of
 * accepted connections is shared: the acceptor raises it and workers lower it through a callback.
 */
#include "agent/soft/TcpTransport.h"

#include "agent/soft/TcpConnection.h"
#include "agent/soft/TcpWorker.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace SoftAgent {
namespace {

// Bounds one call of Accept, so the stop flag is looked at between batches. poll reports the
// listener again if connections are still queued.
constexpr int kAcceptBatch = 256;

// A server keeps a descriptor for every connection; the soft limit is often far below what the system allows.
void RaiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

CTcpSettings CTcpSettings::From(const COptions& options)
{
    CTcpSettings settings;
    settings.threads = options.answeringThreads == 0 ? 1 : options.answeringThreads;
    settings.maxConnections = options.maxConnections;
    settings.maxMessage = options.maxMessageSize;
    settings.outputLimit = options.connectionOutputLimit == 0 ? 1 : options.connectionOutputLimit;
    settings.idleMs = options.connectionIdleMs;
    settings.slowMs = options.connectionSlowMs;
    return settings;
}

CTcpTransport::CTcpTransport() = default;

CTcpTransport::~CTcpTransport()
{
    Stop();
}

void CTcpTransport::Configure(const CTcpSettings& settings)
{
    m_settings = settings;
    // At least one worker must exist, since Accept uses m_workers[0] and owners are mapped by a
    // remainder. An output limit of 0 would keep a worker from taking any message, because it does
    // so only while the output is below the limit.
    if (m_settings.threads == 0)
        m_settings.threads = 1;
    if (m_settings.outputLimit == 0)
        m_settings.outputLimit = 1;
}

size_t CTcpTransport::RecordBytes()
{
    return CTcpConnection::RecordBytes();
}

size_t CTcpTransport::MostHeld(const CTcpSettings& settings)
{
    // The framer: what one read left plus the next read (Compact runs between); the output: below twice the limit.
    size_t limit = settings.outputLimit == 0 ? 1 : settings.outputLimit;
    // With an output limit of 16384 the last term is 32769: a capacity of up to 32768 and the
    // string's terminating null.
    return RecordBytes() + (settings.maxMessage + CTcpWorker::kReadChunk + 1) + (2 * limit + 1);
}

bool CTcpTransport::Open(const sockaddr_in& address, USHORT port, unsigned maxConnections, size_t maxMessageSize)
{
    m_settings.maxConnections = maxConnections;
    m_settings.maxMessage = maxMessageSize;
    RaiseDescriptorLimit();
    m_wake = MakeSignal();
    m_spare = CFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    m_listener = CFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    // A missing m_spare does not fail Open; Accept then waits briefly when descriptors run out.
    if (!m_wake.Valid() || !m_listener.Valid())
        return false;
    int one = 1;
    ::setsockopt(m_listener.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in bind = address;
    // port comes in host order, and the caller's address stays unchanged because a copy is bound.
    bind.sin_port = htons(port);
    return ::bind(m_listener.Get(), reinterpret_cast<sockaddr*>(&bind), sizeof(bind)) == 0 &&
           ::listen(m_listener.Get(), SOMAXCONN) == 0;
}

USHORT CTcpTransport::LocalPort() const
{
    sockaddr_in bound{};
    socklen_t length = sizeof(bound);
    if (::getsockname(m_listener.Get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0)
        return 0;
    return ntohs(bound.sin_port);
}

bool CTcpTransport::Start(IInbound& inbound, unsigned stripe)
{
    m_inbound = &inbound;
    try {
        for (unsigned i = 0; i < m_settings.threads; ++i) {
            auto onAcceptedClosed = [this] { m_nAccepted.fetch_sub(1); };
            m_workers.emplace_back(new CTcpWorker(m_settings, inbound, stripe + i, onAcceptedClosed));
            if (!m_workers.back()->Open())
                return false;
        }
        // Threads start only after every worker has opened, so the acceptor, which reads m_workers
        // without a lock, finds the list complete.
        for (auto& worker : m_workers)
            worker->Start();
        m_acceptor = std::thread([this] { AcceptLoop(); });
    } catch (...) {
        // Whatever had started by now keeps running until Stop, which the destructor also calls.
        return false;
    }
    m_bStarted = true;
    return true;
}

void CTcpTransport::Stop()
{
    // The workers stay (other threads may still post to them, in vain); their threads and connections go.
    m_bStop.store(true);
    // The flag is set before the signal, so an acceptor woken from poll sees it. All workers are
    // told to stop before any is joined, which lets them finish side by side.
    Signal(m_wake);
    for (auto& worker : m_workers)
        worker->Stop();
    if (m_acceptor.joinable())
        m_acceptor.join();
    for (auto& worker : m_workers)
        worker->Join();
}

void CTcpTransport::AcceptLoop()
{
    pollfd fds[2] = {{m_wake.Get(), POLLIN, 0}, {m_listener.Get(), POLLIN, 0}};
    while (!m_bStop.load()) {
        // An interrupted or failed poll leaves nothing to read in revents; going round again
        // checks the stop flag first.
        if (::poll(fds, 2, -1) <= 0)
            continue;
        if (m_bStop.load())
            break;
        if (fds[1].revents & POLLIN)
            Accept();
    }
}

void CTcpTransport::Accept()
{
    for (int i = 0; i < kAcceptBatch; ++i) {
        sockaddr_in from{};
        socklen_t length = sizeof(from);
        int fd = ::accept4(m_listener.Get(), reinterpret_cast<sockaddr*>(&from), &length,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // Only this one attempt failed; other connections may still be queued behind it.
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if ((errno == EMFILE || errno == ENFILE) && m_spare.Valid()) {
                // Out of descriptors: the spare one makes room to take the connection off the queue and refuse
                // it, rather than leave it there to wake this thread without end.
                m_spare.Reset();
                int refused = ::accept4(m_listener.Get(), nullptr, nullptr, SOCK_CLOEXEC);
                if (refused >= 0) {
                    m_inbound->Count(m_workers[0]->Stripe(), kCountConnectionsRefused);
                    Refuse(refused);
                }
                // If this open fails, the next round without descriptors takes the short wait
                // below.
                m_spare = CFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
                continue;
            }
            if (errno == EMFILE || errno == ENFILE) {
                // No spare either: wait a little for descriptors to come free.
                pollfd wake{m_wake.Get(), POLLIN, 0};
                ::poll(&wake, 1, 10);
            }
            // Usually the queue is empty here; the acceptor goes back to poll.
            return;
        }
        // Only this thread raises the count, and workers lower it, so it cannot pass the limit
        // between this check and Hand. Registrar connections are not part of it.
        if (m_nAccepted.load() >= m_settings.maxConnections) {
            // Counted first: the peer may look as soon as it is refused.
            m_inbound->Count(m_workers[0]->Stripe(), kCountConnectionsRefused);
            Refuse(fd);
            continue;
        }
        Hand(fd, from);
    }
}

void CTcpTransport::Hand(int fd, const sockaddr_in& from)
{
    // Answers go out as soon as they are written; a peer that sends many at once gets them in one write anyway.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // On a tie the earlier worker wins: counts of 3, 2 and 2 pick the second.
    CTcpWorker* least = m_workers[0].get();
    for (auto& worker : m_workers) {
        if (worker->Assigned() < least->Assigned())
            least = worker.get();
    }
    // A failed Adopt has not taken the descriptor, so it must be closed here.
    if (!least->Adopt(fd, from)) {
        m_inbound->Count(least->Stripe(), kCountConnectionsRefused);
        Refuse(fd);
        return;
    }
    m_nAccepted.fetch_add(1);
    m_inbound->Count(least->Stripe(), kCountConnectionsAccepted);
    least->Wake();
}

bool CTcpTransport::SendToServer(uint64_t owner, const sockaddr_in& server, const std::string& bytes)
{
    if (m_bStop.load() || m_workers.empty())
        return false;
    try {
        CTcpCommand command;
        command.owner = owner;
        command.server = server;
        command.bytes = bytes;
        // The same owner maps to the same worker, so its sends and closes stay in order and meet
        // the same connection: owner 7 with 4 workers goes to worker 3. True means queued, not
        // sent.
        m_workers[owner % m_workers.size()]->Post(std::move(command));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void CTcpTransport::CloseOwned(uint64_t owner)
{
    if (m_workers.empty())
        return;
    try {
        CTcpCommand command;
        command.close = true;
        command.owner = owner;
        m_workers[owner % m_workers.size()]->Post(std::move(command));
    } catch (const std::bad_alloc&) {
    }
}

CTcpStats CTcpTransport::Stats() const
{
    CTcpStats stats;
    stats.accepted = m_nAccepted.load();
    // Each worker publishes on its own, so the sums need not describe one single moment. mostHeld
    // is the largest of the workers' figures, not a sum.
    for (const auto& worker : m_workers) {
        CTcpWorkerStats published = worker->Published();
        stats.connections += published.connections;
        stats.perThread.push_back(published.connections);
        stats.inputBytes += published.inputBytes;
        stats.outputBytes += published.outputBytes;
        stats.heldBytes += published.heldBytes;
        stats.mostHeld = std::max(stats.mostHeld, published.mostHeld);
    }
    return stats;
}

bool CTcpTransport::Sweep()
{
    if (!m_bStarted || m_bStop.load())
        return false;
    std::vector<uint64_t> tickets;
    // All workers are asked before any is waited for, so they sweep at the same time and share one
    // deadline of ten seconds.
    for (auto& worker : m_workers)
        tickets.push_back(worker->AskSweep());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (size_t i = 0; i < m_workers.size(); ++i) {
        if (!m_workers[i]->WaitSwept(tickets[i], deadline))
            return false;
    }
    return true;
}

}  // namespace SoftAgent
