// The Linux build's TLS client: OpenSSL over a non-blocking socket, every wait bounded by poll and the deadline.
// No CA: the handshake accepts any chain, and the connection is kept only when the server's certificate is the
// pinned one, before a byte of ours goes out. Only the AEAD suites with forward secrecy of TlsSuites.h are offered.
#include "agent/remote/Channel.h"
#include "agent/remote/TlsSuites.h"
#include "platform/Fd.h"
#include "platform/Net.h"
#include "platform/Seams.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <new>

namespace Remote {

namespace {

// Monotonic milliseconds, so changing the system's date neither shortens nor stretches a deadline.
// Seconds and nanoseconds are brought to one unit: 5 s and 250000000 ns give 5250.
uint64_t NowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// Waits until fd is ready for events or the deadline passes.
HRESULT WaitFor(int fd, short events, uint64_t deadline)
{
    // The time left is worked out again on each pass because a signal can end poll early with
    // EINTR, and waiting the full time again would overrun the deadline. With a deadline of 9000
    // and an interruption at 7500, the next poll gets 1500 ms.
    for (;;) {
        uint64_t now = NowMs();
        if (now >= deadline)
            return E_REMOTE_TIMEOUT;
        pollfd p = {fd, events, 0};
        int n = ::poll(&p, 1, static_cast<int>(deadline - now));
        // POLLERR and POLLHUP count as ready too: the getsockopt or SSL call that follows finds
        // out what went wrong.
        if (n > 0)
            return S_OK;
        if (n < 0 && errno != EINTR)
            return E_REMOTE_LOST;
    }
}

// OpenSSL writes to the socket itself; a peer that has gone must give an error, not SIGPIPE.
void IgnoreBrokenPipes()
{
    struct sigaction current;
    // The disposition belongs to the whole process, so a handler the host installed is left alone;
    // only the default action, which would end the process, is replaced.
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
        struct sigaction ignore;
        std::memset(&ignore, 0, sizeof ignore);
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, nullptr);
    }
}

class COpenSslChannel : public IChannel {
public:
    COpenSslChannel() = default;
    ~COpenSslChannel() override
    {
        if (m_ssl) {
            SSL_shutdown(m_ssl);  // a close_notify if it goes out at once; never waited for
            SSL_free(m_ssl);
        }
        if (m_ctx)
            SSL_CTX_free(m_ctx);
    }

    HRESULT Open(const Platform::CDottedAddress& address, uint16_t port, const uint8_t* fingerprint,
                 DWORD timeoutMs)
    {
        SetDeadline(timeoutMs);
        sockaddr_in to;
        std::memset(&to, 0, sizeof to);
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        if (inet_pton(AF_INET, address.text, &to.sin_addr) != 1)
            return E_REMOTE_NO_HOST;
        m_socket.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!m_socket.Valid())
            return E_REMOTE_SOCKETS;
        int one = 1;
        setsockopt(m_socket.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(m_socket.Get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            if (errno != EINPROGRESS)
                return errno == ECONNREFUSED ? E_REMOTE_REFUSED : E_REMOTE_LOST;
            if (HRESULT hr = WaitFor(m_socket.Get(), POLLOUT, m_deadline); FAILED(hr))
                return hr;
            int error = 0;
            socklen_t size = sizeof error;
            getsockopt(m_socket.Get(), SOL_SOCKET, SO_ERROR, &error, &size);
            if (error)
                return error == ECONNREFUSED ? E_REMOTE_REFUSED : E_REMOTE_LOST;
        }

        m_ctx = SSL_CTX_new(TLS_client_method());
        if (!m_ctx)
            return E_OUTOFMEMORY;
        // A server that offers nothing of ours fails the handshake, before the pin is even looked at.
        if (SSL_CTX_set_min_proto_version(m_ctx, TLS1_2_VERSION) != 1 ||
            SSL_CTX_set_cipher_list(m_ctx, kTls12Ciphers) != 1 || SSL_CTX_set_ciphersuites(m_ctx, kTls13Suites) != 1)
            return E_REMOTE_HANDSHAKE;
        SSL_CTX_set_verify(m_ctx, SSL_VERIFY_NONE, nullptr);  // the pin below is the whole check
        m_ssl = SSL_new(m_ctx);
        if (!m_ssl || SSL_set_fd(m_ssl, m_socket.Get()) != 1)
            return E_OUTOFMEMORY;
        for (;;) {
            int r = SSL_connect(m_ssl);
            if (r == 1)
                break;
            HRESULT hr = WaitForSsl(r);
            if (FAILED(hr))
                return hr == E_REMOTE_LOST ? E_REMOTE_HANDSHAKE : hr;
        }

        X509* certificate = SSL_get1_peer_certificate(m_ssl);
        if (!certificate)
            return E_REMOTE_CERTIFICATE;
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        bool ok = X509_digest(certificate, EVP_sha256(), digest, &size) == 1 && size == kFingerprintSize &&
                  CRYPTO_memcmp(digest, fingerprint, kFingerprintSize) == 0;
        X509_free(certificate);
        return ok ? S_OK : E_REMOTE_CERTIFICATE;
    }

    void SetDeadline(DWORD timeoutMs) override { m_deadline = NowMs() + timeoutMs; }

    HRESULT Send(const uint8_t* data, size_t size) override
    {
        ERR_clear_error();
        // OpenSSL wants an interrupted SSL_write repeated with the same arguments. data and size
        // move on only after success, so the next pass repeats the call exactly. A size of 100000
        // goes out as 65536 and then 34464 bytes.
        while (size) {
            int chunk = size > 65536 ? 65536 : static_cast<int>(size);
            int r = SSL_write(m_ssl, data, chunk);
            if (r > 0) {
                data += r;
                size -= static_cast<size_t>(r);
                continue;
            }
            if (HRESULT hr = WaitForSsl(r); FAILED(hr))
                return hr;
        }
        return S_OK;
    }

    HRESULT Receive(uint8_t* buffer, size_t size, size_t& received) override
    {
        received = 0;
        ERR_clear_error();
        for (;;) {
            // Returns after the first successful read, so the caller may get fewer bytes than it
            // asked for and has to go on reading until its frame is whole.
            int r = SSL_read(m_ssl, buffer, size > 65536 ? 65536 : static_cast<int>(size));
            if (r > 0) {
                received = static_cast<size_t>(r);
                return S_OK;
            }
            if (HRESULT hr = WaitForSsl(r); FAILED(hr))
                return hr;
        }
    }

private:
    // After an SSL call that did not complete: waits for what it wants, or says why the connection is gone.
    HRESULT WaitForSsl(int r)
    {
        switch (SSL_get_error(m_ssl, r)) {
        case SSL_ERROR_WANT_READ: return WaitFor(m_socket.Get(), POLLIN, m_deadline);
        case SSL_ERROR_WANT_WRITE: return WaitFor(m_socket.Get(), POLLOUT, m_deadline);
        default: ERR_clear_error(); return E_REMOTE_LOST;
        }
    }

    CFd m_socket;
    SSL_CTX* m_ctx = nullptr;
    SSL* m_ssl = nullptr;
    uint64_t m_deadline = 0;
};

class COpenSslConnector : public IConnector {
public:
    COpenSslConnector(const std::string& address, uint16_t port, const uint8_t (&fingerprint)[kFingerprintSize])
        : m_address(address), m_nPort(port)
    {
        std::memcpy(m_fingerprint, fingerprint, kFingerprintSize);
    }

    // The name is looked up on each connect, so a changed address is picked up. The caller's
    // channel is emptied first and filled only after Open has checked the pin; on failure it stays
    // null and the half-open channel is destroyed here.
    HRESULT Connect(DWORD timeoutMs, std::unique_ptr<IChannel>& channel) override
    {
        channel.reset();
        Platform::CDottedAddress address;
        if (!Platform::LookupIPv4(m_address.c_str(), address))
            return E_REMOTE_NO_HOST;
        std::unique_ptr<COpenSslChannel> fresh(new (std::nothrow) COpenSslChannel());
        if (!fresh)
            return E_OUTOFMEMORY;
        if (HRESULT hr = fresh->Open(address, m_nPort, m_fingerprint, timeoutMs); FAILED(hr))
            return hr;
        channel = std::move(fresh);
        return S_OK;
    }

private:
    std::string m_address;
    uint16_t m_nPort;
    uint8_t m_fingerprint[kFingerprintSize];
};

}  // namespace

std::unique_ptr<IConnector> CreateTlsConnector(const std::string& address, uint16_t port,
                                               const uint8_t (&fingerprint)[kFingerprintSize])
{
    IgnoreBrokenPipes();
    // Copying the address may throw as well as the allocation itself; both end as a null
    // connector, which the caller must check for.
    try {
        return std::unique_ptr<IConnector>(new COpenSslConnector(address, port, fingerprint));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace Remote
