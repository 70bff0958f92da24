#include "tests/agentd/ControlClient.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

CControlClient::CControlClient()
{
    m_ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(m_ctx, TLS1_2_VERSION);
}

CControlClient::~CControlClient()
{
    Close();
    SSL_CTX_free(m_ctx);
}

void CControlClient::Close()
{
    // The TLS object goes first because it still refers to the socket, and freeing it does not
    // close a descriptor set with SSL_set_fd. No TLS shutdown is sent, so the peer sees the
    // connection simply drop.
    if (m_ssl) {
        SSL_free(m_ssl);
        m_ssl = nullptr;
    }
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    // A fresh reader keeps half a frame from the old connection from being taken as the start of
    // the next one.
    m_reader = Remote::CFrameReader();
}

bool CControlClient::ConnectPlain(uint16_t port)
{
    Close();
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    if (m_fd >= 0 && !m_source.empty() &&
        (::inet_pton(AF_INET, m_source.c_str(), &source.sin_addr) != 1 ||
         ::bind(m_fd, reinterpret_cast<sockaddr*>(&source), sizeof(source)) != 0)) {
        Close();
        return false;
    }
    if (m_fd < 0 || ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        Close();
        return false;
    }
    timeval tv{5, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    return true;
}

bool CControlClient::Connect(uint16_t port)
{
    if (!ConnectPlain(port))
        return false;
    m_ssl = SSL_new(m_ctx);
    if (!m_ssl || SSL_set_fd(m_ssl, m_fd) != 1 || SSL_connect(m_ssl) != 1) {
        ERR_clear_error();
        Close();
        return false;
    }
    X509* certificate = SSL_get1_peer_certificate(m_ssl);
    unsigned char digest[32];
    unsigned int length = 0;
    if (certificate && X509_digest(certificate, EVP_sha256(), digest, &length) == 1) {
        // Holds 64 hex digits and the terminator. Each snprintf writes two digits and a terminator
        // that the next round overwrites.
        char hex[65];
        for (unsigned i = 0; i < 32; ++i)
            std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
        m_fingerprint = std::string("sha256:") + hex;
    }
    X509_free(certificate);
    return true;
}

bool CControlClient::SendRaw(const void* data, size_t size)
{
    if (!m_ssl)
        return Connected() && ::send(m_fd, data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
    return SSL_write(m_ssl, data, static_cast<int>(size)) == static_cast<int>(size);
}

bool CControlClient::Read(Remote::CFrame& frame, int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    uint8_t buffer[16384];
    for (;;) {
        Remote::CFrameReader::Status status = m_reader.Next(frame);
        if (status == Remote::CFrameReader::kFrame)
            return true;
        if (status == Remote::CFrameReader::kBroken || !m_ssl)
            return false;
        // Bytes OpenSSL has already decrypted are invisible to poll, which could then wait for
        // data that is in hand.
        if (SSL_pending(m_ssl) == 0) {
            // The wait is what remains until one fixed deadline, so a trickle of bytes does not
            // restart it.
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - std::chrono::steady_clock::now())
                                            .count());
            pollfd p{m_fd, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, left) <= 0)
                return false;
        }
        int n = SSL_read(m_ssl, buffer, sizeof(buffer));
        if (n <= 0) {
            ERR_clear_error();
            return false;
        }
        if (!m_reader.Feed(buffer, static_cast<size_t>(n)))
            return false;
    }
}

bool CControlClient::WaitClosed(int timeoutMs)
{
    if (m_fd < 0)
        return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    uint8_t buffer[4096];
    // Without blocking: records that carry no data (a TLS 1.3 ticket) must not be taken for a close, nor wait.
    int flags = ::fcntl(m_fd, F_GETFL);
    ::fcntl(m_fd, F_SETFL, flags | O_NONBLOCK);
    bool closed = false;
    for (;;) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, left < 0 ? 0 : left) <= 0)
            break;
        int n = m_ssl ? SSL_read(m_ssl, buffer, sizeof(buffer))
                      : static_cast<int>(::recv(m_fd, buffer, sizeof(buffer), 0));
        if (n > 0)
            continue;
        bool again = m_ssl ? SSL_get_error(m_ssl, n) == SSL_ERROR_WANT_READ : n < 0 && errno == EAGAIN;
        ERR_clear_error();
        if (!again) {
            closed = true;
            break;
        }
    }
    ::fcntl(m_fd, F_SETFL, flags);
    return closed;
}

// True means that an answer came, not that the host was let in: a refusal also returns true, with
// the reason in result.
bool CControlClient::Hello(const std::string& host, const std::string& token, HRESULT& result)
{
    Remote::CFrameWriter writer;
    Remote::CHello hello;
    hello.hostName = Remote::CBytes(host.data(), static_cast<uint32_t>(host.size()));
    hello.token = Remote::CBytes(token.data(), static_cast<uint32_t>(token.size()));
    uint32_t id = ++m_nId;
    if (FAILED(Remote::EncodeHello(writer, id, hello)) || !Send(writer))
        return false;
    Remote::CFrame frame;
    return Read(frame) && frame.id == id && Remote::DecodeHelloOk(frame, result);
}
