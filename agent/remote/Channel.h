// The byte stream the remote agent talks to the daemon over, behind a small interface so that the agent is tested
// without sockets and each build brings its own TLS: OpenSSL on Linux, SChannel on Windows.
#pragma once

#include "platform/Platform.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace Remote {

// Results of the control channel, all with the values Windows gives them, so that the system's message texts fit.
// Connecting, the handshake or a call took longer than its bound: HRESULT_FROM_WIN32(WSAETIMEDOUT).
constexpr HRESULT E_REMOTE_TIMEOUT = static_cast<HRESULT>(0x8007274Cu);
// The daemon refused the connection (nobody listens): HRESULT_FROM_WIN32(WSAECONNREFUSED).
constexpr HRESULT E_REMOTE_REFUSED = static_cast<HRESULT>(0x8007274Du);
// The connection broke or the daemon closed it: HRESULT_FROM_WIN32(WSAECONNRESET).
constexpr HRESULT E_REMOTE_LOST = static_cast<HRESULT>(0x80072746u);
// The daemon's address could not be resolved: HRESULT_FROM_WIN32(WSAHOST_NOT_FOUND).
constexpr HRESULT E_REMOTE_NO_HOST = static_cast<HRESULT>(0x80072AF9u);
// The daemon's certificate is not the pinned one: SEC_E_UNTRUSTED_ROOT, as the system says of a certificate it
// does not trust.
constexpr HRESULT E_REMOTE_CERTIFICATE = static_cast<HRESULT>(0x80090325u);
// The TLS handshake failed: SEC_E_ILLEGAL_MESSAGE.
constexpr HRESULT E_REMOTE_HANDSHAKE = static_cast<HRESULT>(0x80090326u);
// The daemon sent what the protocol does not allow (oversized, malformed, wrong version, a reply to another
// request), or answered with an ERROR frame: HRESULT_FROM_WIN32(ERROR_INVALID_DATA).
constexpr HRESULT E_REMOTE_PROTOCOL = static_cast<HRESULT>(0x8007000Du);
// The sockets layer could not be set up: HRESULT_FROM_WIN32(WSASYSNOTREADY).
constexpr HRESULT E_REMOTE_SOCKETS = static_cast<HRESULT>(0x8007276Bu);

constexpr size_t kFingerprintSize = 32;
constexpr DWORD kDefaultTimeoutMs = 5000;

// "sha256:" and 64 hex digits (either case) to the 32 bytes of a SHA-256.
bool ParseFingerprint(const std::string& text, uint8_t (&fingerprint)[kFingerprintSize]);

// A connected, authenticated-server byte stream. Not thread-safe: the remote agent serialises its calls.
class IChannel {
public:
    virtual ~IChannel() = default;
    // Every later Send and Receive fails with E_REMOTE_TIMEOUT once timeoutMs from now have passed.
    virtual void SetDeadline(DWORD timeoutMs) = 0;
    // Sends all bytes. The bytes may be secret: implementations wipe their copies.
    virtual HRESULT Send(const uint8_t* data, size_t size) = 0;
    // Waits for at least one byte and gives what has arrived, up to size; E_REMOTE_LOST once the peer has closed.
    virtual HRESULT Receive(uint8_t* buffer, size_t size, size_t& received) = 0;
};

// Makes connections to one daemon.
class IConnector {
public:
    virtual ~IConnector() = default;
    // Connects and completes the TLS handshake within timeoutMs, and checks the pinned certificate.
    virtual HRESULT Connect(DWORD timeoutMs, std::unique_ptr<IChannel>& channel) = 0;
};

// The build's TLS connector for address:port (a dotted IPv4 address or a host name), pinning the daemon's
// certificate by the SHA-256 of its DER bytes. Null when out of memory.
std::unique_ptr<IConnector> CreateTlsConnector(const std::string& address, uint16_t port,
                                               const uint8_t (&fingerprint)[kFingerprintSize]);

}  // namespace Remote
