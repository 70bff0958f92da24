#include "agentd/ControlServer.h"

#include "agent/remote/Protocol.h"
#include "agentd/Address.h"
#include "agentd/Dispatch.h"
#include "agentd/TlsPolicy.h"
#include "platform/Secret.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace Agentd {
namespace {

using Remote::CFrame;
using Remote::CFrameReader;
using Remote::CFrameWriter;

struct CSslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

void SetTimeouts(int fd, unsigned ms)
{
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

bool WriteAll(SSL* ssl, const uint8_t* data, size_t size)
{
    while (size > 0) {
        int n = SSL_write(ssl, data, static_cast<int>(size));
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool SendError(SSL* ssl, uint32_t id, uint32_t code, const std::string& message)
{
    CFrameWriter writer;
    Remote::CErrorMessage error;
    error.code = code;
    error.message = Remote::CBytes(message.data(), static_cast<uint32_t>(message.size()));
    return SUCCEEDED(Remote::EncodeError(writer, id, error)) && WriteAll(ssl, writer.Data(), writer.Size());
}

const char* ErrorText(uint32_t code)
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

std::string PeerText(const sockaddr_in& address)
{
    char host[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &address.sin_addr, host, sizeof(host));
    return std::string(host) + ":" + std::to_string(ntohs(address.sin_port));
}

}  // namespace

CControlServer::CControlServer(const CControlSettings& settings, CAuthenticator authenticate, CLog& log)
    : m_settings(settings), m_authenticate(std::move(authenticate)), m_log(log)
{
}

CControlServer::~CControlServer()
{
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
    if (SSL_CTX_use_certificate_file(m_ctx, m_settings.certificatePath.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(m_ctx, m_settings.keyPath.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(m_ctx) != 1) {
        error = "cannot load the identity from " + m_settings.certificatePath + " and " + m_settings.keyPath +
                " (run vell-agentd init first)";
        return false;
    }
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    if (m_listen < 0 || ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        ::bind(m_listen, reinterpret_cast<const sockaddr*>(&m_settings.address), sizeof(m_settings.address)) != 0 ||
        ::listen(m_listen, 128) != 0) {
        error = "cannot listen on " + PeerText(m_settings.address) + ": " + BindProblem(m_settings.address, errno);
        return false;
    }
    sockaddr_in bound{};
    socklen_t length = sizeof(bound);
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&bound), &length);
    m_nPort = ntohs(bound.sin_port);
    if (::pipe2(m_wake, O_CLOEXEC) != 0) {
        error = "cannot make a pipe";
        return false;
    }
    m_acceptThread = std::thread(&CControlServer::AcceptLoop, this);
    return true;
}

void CControlServer::Stop()
{
    {
        std::unique_lock<std::mutex> guard(m_lock);
        if (m_bStopping && !m_acceptThread.joinable() && m_connections.empty())
            return;
        m_bStopping = true;
        for (auto& connection : m_connections)
            ::shutdown(connection.first, SHUT_RDWR);
    }
    if (m_wake[1] >= 0) {
        char byte = 0;
        if (::write(m_wake[1], &byte, 1) < 0) {
        }
    }
    if (m_acceptThread.joinable())
        m_acceptThread.join();
    std::unique_lock<std::mutex> guard(m_lock);
    m_drained.wait(guard, [this] { return m_connections.empty(); });
    guard.unlock();
    for (int* fd : {&m_listen, &m_wake[0], &m_wake[1]})
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
}

unsigned CControlServer::Connections() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return static_cast<unsigned>(m_connections.size());
}

void CControlServer::AcceptLoop()
{
    for (;;) {
        pollfd fds[2] = {{m_listen, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents)
            return;
        sockaddr_in peer{};
        socklen_t length = sizeof(peer);
        int fd = ::accept4(m_listen, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors the listener stays readable: pause instead of spinning until one is free.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                ::poll(nullptr, 0, 100);
            continue;
        }
        std::string peerText = PeerText(peer);
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_bStopping) {
            ::close(fd);
            return;
        }
        if (m_connections.size() >= m_settings.maxConnections) {
            m_log.Line("control: connection from %s refused: %u connections open", peerText.c_str(),
                       static_cast<unsigned>(m_connections.size()));
            ::close(fd);
            continue;
        }
        try {
            m_connections[fd] = true;
            std::thread(&CControlServer::Serve, this, fd, peerText).detach();
        } catch (const std::exception&) {
            m_connections.erase(fd);
            ::close(fd);
        }
    }
}

void CControlServer::Serve(int fd, std::string peer)
{
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    // The handshake and HELLO have their own bound; after them, every blocking read or write is bounded by the
    // idle limit, so that a peer that stops reading cannot hold this thread for ever.
    SetTimeouts(fd, m_settings.handshakeMs);
    auto helloDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_settings.handshakeMs);
    std::unique_ptr<SSL, CSslFree> ssl(SSL_new(m_ctx));
    std::shared_ptr<CHostAgents> host;
    std::string who = peer;
    const char* closing = "closed";
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1) {
        closing = "TLS handshake failed";
    } else {
        SetTimeouts(fd, m_settings.idleMs);
        CFrameReader reader;
        CFrameWriter writer;
        std::vector<uint8_t> buffer(16384);
        for (;;) {
            CFrame frame;
            CFrameReader::Status status = reader.Next(frame);
            if (status == CFrameReader::kBroken) {
                uint32_t code = reader.Error() ? reader.Error() : Remote::kErrorMalformed;
                SendError(ssl.get(), 0, code, ErrorText(code));
                closing = ErrorText(code);
                break;
            }
            if (status == CFrameReader::kNeedMore) {
                int waitMs = static_cast<int>(m_settings.idleMs);
                if (!host) {
                    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        helloDeadline - std::chrono::steady_clock::now());
                    waitMs = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(left.count(), waitMs)));
                }
                if (SSL_pending(ssl.get()) == 0) {
                    pollfd p{fd, POLLIN, 0};
                    int ready = ::poll(&p, 1, waitMs);
                    if (ready == 0) {
                        SendError(ssl.get(), 0, Remote::kErrorIdleTimeout, ErrorText(Remote::kErrorIdleTimeout));
                        closing = "idle for too long";
                        break;
                    }
                    if (ready < 0 && errno != EINTR)
                        break;
                }
                int n = SSL_read(ssl.get(), buffer.data(), static_cast<int>(buffer.size()));
                if (n <= 0) {
                    closing = "closed by the peer";
                    break;
                }
                bool fed = reader.Feed(buffer.data(), static_cast<size_t>(n));
                Platform::SecureZero(buffer.data(), static_cast<size_t>(n));
                if (!fed && !reader.Broken()) {
                    closing = "out of memory";
                    break;
                }
                continue;
            }
            if (!host) {
                if (frame.type != Remote::kTypeHello) {
                    SendError(ssl.get(), frame.id, Remote::kErrorNotAuthenticated,
                              ErrorText(Remote::kErrorNotAuthenticated));
                    closing = "not authenticated";
                    break;
                }
                Remote::CHello hello;
                if (!Remote::DecodeHello(frame, hello)) {
                    SendError(ssl.get(), frame.id, Remote::kErrorMalformed, ErrorText(Remote::kErrorMalformed));
                    closing = "malformed HELLO";
                    break;
                }
                std::string name(reinterpret_cast<const char*>(hello.hostName.data), hello.hostName.size);
                host = m_authenticate(name, reinterpret_cast<const char*>(hello.token.data), hello.token.size);
                HRESULT result = host ? S_OK : E_ACCESSDENIED;
                if (FAILED(Remote::EncodeHelloOk(writer, frame.id, result)) ||
                    !WriteAll(ssl.get(), writer.Data(), writer.Size()))
                    break;
                if (!host) {
                    m_log.Line("control: %s: refused host \"%s\": unknown host or wrong token", peer.c_str(),
                               Printable(name).c_str());
                    closing = "refused";
                    break;
                }
                who = "host " + host->Host().name + " (" + peer + ")";
                m_log.Line("control: %s connected", who.c_str());
                continue;
            }
            if (frame.type != Remote::kTypeCall) {
                uint32_t code = frame.type == Remote::kTypeHello ? Remote::kErrorMalformed : Remote::kErrorUnknownType;
                SendError(ssl.get(), frame.id, code, frame.type == Remote::kTypeHello ? "HELLO sent twice"
                                                                                      : ErrorText(code));
                closing = ErrorText(code);
                break;
            }
            if (!DispatchCall(*host, frame, writer)) {
                SendError(ssl.get(), frame.id, Remote::kErrorMalformed, ErrorText(Remote::kErrorMalformed));
                closing = "malformed CALL";
                break;
            }
            bool sent = WriteAll(ssl.get(), writer.Data(), writer.Size());
            writer.Wipe();
            if (!sent) {
                closing = "cannot answer";
                break;
            }
        }
        SSL_shutdown(ssl.get());
    }
    if (host)
        m_log.Line("control: %s: %s; its agents stay", who.c_str(), closing);
    else
        m_log.Line("control: connection from %s: %s", peer.c_str(), closing);
    ssl.reset();
    ERR_clear_error();
    std::lock_guard<std::mutex> guard(m_lock);
    ::close(fd);
    m_connections.erase(fd);
    m_drained.notify_all();
}

}  // namespace Agentd
