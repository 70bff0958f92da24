// The Windows build's TLS client: SChannel through SSPI over a non-blocking socket, every wait bounded by select and
// the deadline. No CA: SChannel is told to leave validation to us, and the connection is kept only when the
// server's certificate is the pinned one (SHA-256 of its DER bytes), before a byte of ours goes out, and only when
// the suite agreed on is one of TlsSuites.h.
#include "agent/remote/Channel.h"
#include "agent/remote/TlsSuites.h"
#include "platform/Net.h"
#include "platform/Secret.h"
#include "platform/SocketsStartup.h"

#define SECURITY_WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <bcrypt.h>
#include <subauth.h>
// For SCH_CREDENTIALS, whose list of disabled algorithms is the only way to refuse CBC and RSA key exchange.
#define SCHANNEL_USE_BLACKLISTS
#include <schannel.h>
#include <security.h>
#include <sspi.h>

#include <cstring>
#include <cwchar>
#include <new>

namespace Remote {

namespace {

using CBytesBuffer = CSecretBuffer<uint8_t>;

// The handshake's records are small; a TLS record is at most 16 KB plus its overhead.
constexpr size_t kMaxIncoming = 2 * (16384 + 2048);

// The 64-bit counter does not wrap in practice, unlike the 32-bit one, which starts over after
// about 49.7 days and would upset the comparison with a deadline.
uint64_t NowMs()
{
    return GetTickCount64();
}

// Call this directly after the failed socket function: Winsock keeps one last error per thread,
// and another call in between may replace it.
HRESULT LastSocketError()
{
    switch (WSAGetLastError()) {
    case WSAECONNREFUSED: return E_REMOTE_REFUSED;
    case WSAETIMEDOUT: return E_REMOTE_TIMEOUT;
    default: return E_REMOTE_LOST;
    }
}

// Waits until the socket can be written (write) or read, or the deadline passes.
HRESULT WaitFor(SOCKET s, bool write, uint64_t deadline)
{
    uint64_t now = NowMs();
    if (now >= deadline)
        return E_REMOTE_TIMEOUT;
    // select takes seconds and microseconds apart: 2500 ms left becomes 2 s and 500000
    // microseconds.
    uint64_t left = deadline - now;
    timeval tv;
    tv.tv_sec = static_cast<long>(left / 1000);
    tv.tv_usec = static_cast<long>(left % 1000) * 1000;
    // Winsock reports a failed non-blocking connect in the exception set and not as writable.
    // Without the second set a refused connection would go unnoticed until the deadline.
    fd_set ready, failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(s, &ready);
    FD_SET(s, &failed);
    int n = ::select(0, write ? nullptr : &ready, write ? &ready : nullptr, &failed, &tv);
    if (n == 0)
        return E_REMOTE_TIMEOUT;
    if (n < 0)
        return E_REMOTE_LOST;
    // A socket that is also ready counts as ready, and the caller's next send or recv shows its
    // state. With the exception alone, SO_ERROR gives the reason, so a refused connect can be told
    // from a broken one.
    if (FD_ISSET(s, &failed) && !FD_ISSET(s, &ready)) {
        int error = 0;
        int size = sizeof error;
        getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size);
        return error == WSAECONNREFUSED ? E_REMOTE_REFUSED : E_REMOTE_LOST;
    }
    return S_OK;
}

// Hashes in one go with CNG. False means that some step failed and digest must not be used;
// CheckPin then rejects the certificate.
bool Sha256(const uint8_t* data, ULONG size, uint8_t (&digest)[kFingerprintSize])
{
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
        return false;
    BCRYPT_HASH_HANDLE hash = nullptr;
    // The chain stops at the first failure, so hash may still be null below, while the provider is
    // open by now and has to be closed on either outcome.
    bool ok = BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0)) &&
              BCRYPT_SUCCESS(BCryptHashData(hash, const_cast<PUCHAR>(data), size, 0)) &&
              BCRYPT_SUCCESS(BCryptFinishHash(hash, digest, kFingerprintSize, 0));
    if (hash)
        BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(algorithm, 0);
    return ok;
}

UNICODE_STRING Name(const wchar_t* text)
{
    USHORT bytes = static_cast<USHORT>(wcslen(text) * sizeof(wchar_t));
    return UNICODE_STRING{bytes, bytes, const_cast<PWSTR>(text)};
}

// The suite agreed on is checked whatever the credentials asked for: a SChannel older than SCH_CREDENTIALS, or
// one that ignores its disabled algorithms (Wine's does), may have agreed to anything its library offers.
HRESULT CheckSuite(CtxtHandle& context)
{
    SecPkgContext_ConnectionInfo connection;
    SecPkgContext_CipherInfo info;
    std::memset(&connection, 0, sizeof connection);
    std::memset(&info, 0, sizeof info);
    if (QueryContextAttributesA(&context, SECPKG_ATTR_CONNECTION_INFO, &connection) != SEC_E_OK ||
        QueryContextAttributesA(&context, SECPKG_ATTR_CIPHER_INFO, &info) != SEC_E_OK)
        return E_REMOTE_HANDSHAKE;
    if (!(connection.dwProtocol & SP_PROT_TLS1_2_CLIENT))
        return E_REMOTE_HANDSHAKE;
    if (info.dwCipherSuite)
        return IsAllowedSuite(info.dwCipherSuite) ? S_OK : E_REMOTE_HANDSHAKE;
    // Wine gives no suite number, only a name of its own making from the parts ("TLS_ECDHE_ECDSA_WITH_AES_256_GCM_"
    // and "<unknown>" for an AEAD's MAC): the key exchange and the cipher's mode are read from that.
    info.szCipherSuite[SZ_ALG_MAX_SIZE - 1] = L'\0';
    const wchar_t* name = info.szCipherSuite;
    bool ecdhe = connection.aiExch == CALG_ECDH_EPHEM && std::wcsncmp(name, L"TLS_ECDHE_", 10) == 0;
    bool aead = std::wcsstr(name, L"_WITH_AES_128_GCM") || std::wcsstr(name, L"_WITH_AES_256_GCM") ||
                std::wcsstr(name, L"_WITH_CHACHA20_POLY1305");
    return ecdhe && aead ? S_OK : E_REMOTE_HANDSHAKE;
}

class CSchannelChannel : public IChannel {
public:
    CSchannelChannel() = default;
    // The flags tell which handles were really obtained, since Open can fail at any stage and the
    // handle structures start out uninitialised. The context goes before the credentials it was
    // made from.
    ~CSchannelChannel() override
    {
        if (m_bContext)
            DeleteSecurityContext(&m_context);
        if (m_bCredentials)
            FreeCredentialsHandle(&m_credentials);
        if (m_socket != INVALID_SOCKET)
            closesocket(m_socket);
    }

    HRESULT Open(const Platform::CDottedAddress& address, uint16_t port, const uint8_t* fingerprint,
                 DWORD timeoutMs)
    {
        SetDeadline(timeoutMs);
        if (!m_sockets.Started())
            return E_REMOTE_SOCKETS;
        if (!m_incoming.Reserve(kMaxIncoming) || !m_plain.Reserve(16384))
            return E_OUTOFMEMORY;
        if (HRESULT hr = ConnectSocket(address, port); FAILED(hr))
            return hr;
        if (HRESULT hr = Handshake(); FAILED(hr))
            return hr;
        if (HRESULT hr = CheckPin(fingerprint); FAILED(hr))
            return hr;
        if (HRESULT hr = CheckSuite(m_context); FAILED(hr))
            return hr;
        if (QueryContextAttributesA(&m_context, SECPKG_ATTR_STREAM_SIZES, &m_sizes) != SEC_E_OK)
            return E_REMOTE_HANDSHAKE;
        return S_OK;
    }

    void SetDeadline(DWORD timeoutMs) override { m_deadline = NowMs() + timeoutMs; }

    HRESULT Send(const uint8_t* data, size_t size) override
    {
        CBytesBuffer record;
        // Room for the largest record, used again for each chunk. SChannel encrypts in place and
        // needs header, data and trailer side by side.
        if (!record.Reserve(m_sizes.cbHeader + m_sizes.cbMaximumMessage + m_sizes.cbTrailer))
            return E_OUTOFMEMORY;
        while (size) {
            // One record carries at most cbMaximumMessage bytes. If that is 16384, a size of 40000
            // makes three records of 16384, 16384 and 7232 bytes.
            ULONG chunk = size > m_sizes.cbMaximumMessage ? m_sizes.cbMaximumMessage : static_cast<ULONG>(size);
            uint8_t* p = record.Buffer();
            std::memcpy(p + m_sizes.cbHeader, data, chunk);
            // The trailer starts right behind the actual chunk and not at the end of the buffer,
            // so a short last record is still one unbroken run of bytes for SendRaw.
            SecBuffer buffers[4] = {
                {m_sizes.cbHeader, SECBUFFER_STREAM_HEADER, p},
                {chunk, SECBUFFER_DATA, p + m_sizes.cbHeader},
                {m_sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, p + m_sizes.cbHeader + chunk},
                {0, SECBUFFER_EMPTY, nullptr},
            };
            SecBufferDesc desc = {SECBUFFER_VERSION, 4, buffers};
            SECURITY_STATUS status = EncryptMessage(&m_context, 0, &desc, 0);
            if (status != SEC_E_OK)
                return E_REMOTE_LOST;
            // The lengths are read back after encryption because EncryptMessage may set a trailer
            // shorter than the room offered; sending the reserved size would put stray bytes
            // between records.
            size_t total = buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer;
            HRESULT hr = SendRaw(p, total);
            // Wiped before hr is looked at, so a send that failed leaves no copy here either.
            Platform::SecureZero(p, record.Capacity());  // the plain text was there before it was encrypted
            if (FAILED(hr))
                return hr;
            data += chunk;
            size -= chunk;
        }
        return S_OK;
    }

    HRESULT Receive(uint8_t* buffer, size_t size, size_t& received) override
    {
        received = 0;
        // Plain text left over from an earlier call is given out before the socket is touched. The
        // loop is also needed because a record may decrypt to no data at all: Decrypt then returns
        // S_OK with m_plain still empty, and the next record is tried.
        while (m_plain.Length() == 0) {
            if (m_incoming.Length()) {
                HRESULT hr = Decrypt();
                if (hr == S_OK)
                    continue;
                if (FAILED(hr))
                    return hr;
            }
            // S_FALSE or nothing buffered: a whole record needs more bytes.
            if (HRESULT hr = ReceiveRaw(); FAILED(hr))
                return hr;
        }
        // A record rarely matches what the caller asks for. With 100 bytes decrypted and a size of
        // 4, the caller gets 4 and the other 96 move to the front for the next call.
        size_t n = size < m_plain.Length() ? size : m_plain.Length();
        std::memcpy(buffer, m_plain.Data(), n);
        m_plain.Assign(m_plain.Data() + n, m_plain.Length() - n);
        received = n;
        return S_OK;
    }

private:
    HRESULT ConnectSocket(const Platform::CDottedAddress& address, uint16_t port)
    {
        sockaddr_in to;
        std::memset(&to, 0, sizeof to);
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = inet_addr(address.text);
        m_socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (m_socket == INVALID_SOCKET)
            return E_REMOTE_SOCKETS;
        u_long nonBlocking = 1;
        ioctlsocket(m_socket, FIONBIO, &nonBlocking);
        BOOL one = TRUE;
        setsockopt(m_socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
        // WSAEWOULDBLOCK is the normal answer of a non-blocking connect. The wait for writability
        // shows that the attempt is over, and SO_ERROR is read for an error that came with it.
        if (::connect(m_socket, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            if (WSAGetLastError() != WSAEWOULDBLOCK)
                return LastSocketError();
            if (HRESULT hr = WaitFor(m_socket, true, m_deadline); FAILED(hr))
                return hr;
            int error = 0;
            int length = sizeof error;
            getsockopt(m_socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length);
            if (error)
                return error == WSAECONNREFUSED ? E_REMOTE_REFUSED : E_REMOTE_LOST;
        }
        return S_OK;
    }

    HRESULT SendRaw(const uint8_t* data, size_t size)
    {
        // send may take just part of the data, so the loop goes on from where it stopped until the
        // whole record is out. Stopping in the middle would leave the server with a cut-off record
        // that it cannot decrypt.
        while (size) {
            int n = ::send(m_socket, reinterpret_cast<const char*>(data), size > 65536 ? 65536 : static_cast<int>(size),
                           0);
            if (n > 0) {
                data += n;
                size -= static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && WSAGetLastError() != WSAEWOULDBLOCK)
                return E_REMOTE_LOST;
            if (HRESULT hr = WaitFor(m_socket, true, m_deadline); FAILED(hr))
                return hr;
        }
        return S_OK;
    }

    // Appends what the socket has to the encrypted bytes, waiting for at least one.
    HRESULT ReceiveRaw()
    {
        size_t have = m_incoming.Length();
        if (have >= m_incoming.Capacity())
            return E_REMOTE_PROTOCOL;  // a record larger than TLS allows
        // Tries recv first and waits only when nothing is there. One successful recv is enough,
        // even of a single byte; the callers try their record again and come back if it is still
        // short.
        for (;;) {
            int n = ::recv(m_socket, reinterpret_cast<char*>(m_incoming.Buffer() + have),
                           static_cast<int>(m_incoming.Capacity() - have), 0);
            if (n > 0) {
                m_incoming.SetLength(have + static_cast<size_t>(n));
                return S_OK;
            }
            // Zero means that the server closed the connection. It is tested first because recv
            // sets no error code in that case, and WSAGetLastError would return an older one.
            if (n == 0 || WSAGetLastError() != WSAEWOULDBLOCK)
                return E_REMOTE_LOST;
            if (HRESULT hr = WaitFor(m_socket, false, m_deadline); FAILED(hr))
                return hr;
        }
    }

    // Keeps the bytes SChannel did not use (SECBUFFER_EXTRA) at the front of the incoming buffer.
    void KeepExtra(const SecBuffer* buffers, unsigned count)
    {
        // The unused bytes are the tail of the buffer, so their count alone locates them: with 500
        // bytes held and 120 extra, the bytes from offset 380 move to the front. Without such an
        // entry everything was used and the buffer is emptied.
        for (unsigned i = 0; i < count; ++i) {
            if (buffers[i].BufferType == SECBUFFER_EXTRA && buffers[i].cbBuffer <= m_incoming.Length()) {
                size_t extra = buffers[i].cbBuffer;
                m_incoming.Assign(m_incoming.Data() + m_incoming.Length() - extra, extra);
                return;
            }
        }
        m_incoming.SetLength(0);
    }

    // TLS 1.2 without CBC ciphers, RSA or finite-field key exchange; SCHANNEL_CRED (the suites left to the check
    // afterwards) where SCH_CREDENTIALS is not known. Not TLS 1.3: Wine's SChannel (where this is tested) never
    // agrees to it, and SChannel hands TLS 1.3's post-handshake messages to the caller (SEC_I_RENEGOTIATE from
    // DecryptMessage), a path that could not be exercised here; TLS 1.2 with ECDHE and GCM keeps forward secrecy.
    HRESULT AcquireCredentials(TimeStamp& expiry)
    {
        const DWORD flags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
        UNICODE_STRING cbc = Name(BCRYPT_CHAIN_MODE_CBC);
        CRYPTO_SETTINGS disabled[] = {
            {TlsParametersCngAlgUsageCipher, Name(BCRYPT_AES_ALGORITHM), 1, &cbc, 0, 0},
            {TlsParametersCngAlgUsageCipher, Name(BCRYPT_3DES_ALGORITHM), 0, nullptr, 0, 0},
            {TlsParametersCngAlgUsageCipher, Name(BCRYPT_DES_ALGORITHM), 0, nullptr, 0, 0},
            {TlsParametersCngAlgUsageCipher, Name(BCRYPT_RC4_ALGORITHM), 0, nullptr, 0, 0},
            {TlsParametersCngAlgUsageKeyExchange, Name(BCRYPT_RSA_ALGORITHM), 0, nullptr, 0, 0},
            {TlsParametersCngAlgUsageKeyExchange, Name(BCRYPT_DH_ALGORITHM), 0, nullptr, 0, 0},
        };
        TLS_PARAMETERS parameters;
        std::memset(&parameters, 0, sizeof parameters);
        parameters.grbitDisabledProtocols = SP_PROT_SSL2_CLIENT | SP_PROT_SSL3_CLIENT | SP_PROT_TLS1_0_CLIENT |
                                            SP_PROT_TLS1_1_CLIENT | SP_PROT_TLS1_3_CLIENT;
        parameters.cDisabledCrypto = sizeof disabled / sizeof disabled[0];
        parameters.pDisabledCrypto = disabled;
        SCH_CREDENTIALS restricted;
        std::memset(&restricted, 0, sizeof restricted);
        restricted.dwVersion = SCH_CREDENTIALS_VERSION;
        restricted.dwFlags = flags;
        restricted.cTlsParameters = 1;
        restricted.pTlsParameters = &parameters;
        if (AcquireCredentialsHandleA(nullptr, const_cast<SEC_CHAR*>(UNISP_NAME_A), SECPKG_CRED_OUTBOUND, nullptr,
                                      &restricted, nullptr, nullptr, &m_credentials, &expiry) == SEC_E_OK)
            return S_OK;

        SCHANNEL_CRED credentials;
        std::memset(&credentials, 0, sizeof credentials);
        credentials.dwVersion = SCHANNEL_CRED_VERSION;
        credentials.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
        credentials.dwFlags = flags;
        if (AcquireCredentialsHandleA(nullptr, const_cast<SEC_CHAR*>(UNISP_NAME_A), SECPKG_CRED_OUTBOUND, nullptr,
                                      &credentials, nullptr, nullptr, &m_credentials, &expiry) == SEC_E_OK)
            return S_OK;
        return E_REMOTE_HANDSHAKE;
    }

    HRESULT Handshake()
    {
        TimeStamp expiry;
        if (HRESULT hr = AcquireCredentials(expiry); FAILED(hr))
            return hr;
        m_bCredentials = true;

        const ULONG request = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                              ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM;
        bool first = true;
        bool needInput = false;
        for (;;) {
            if (needInput) {
                if (HRESULT hr = ReceiveRaw(); FAILED(hr))
                    return hr == E_REMOTE_TIMEOUT ? hr : E_REMOTE_HANDSHAKE;
            }
            SecBuffer in[2] = {
                {static_cast<ULONG>(m_incoming.Length()), SECBUFFER_TOKEN, m_incoming.Buffer()},
                {0, SECBUFFER_EMPTY, nullptr},
            };
            SecBufferDesc inDesc = {SECBUFFER_VERSION, 2, in};
            SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
            SecBufferDesc outDesc = {SECBUFFER_VERSION, 1, out};
            ULONG attributes = 0;
            SECURITY_STATUS status = InitializeSecurityContextA(
                &m_credentials, first ? nullptr : &m_context, nullptr, request, 0, 0, first ? nullptr : &inDesc, 0,
                &m_context, &outDesc, &attributes, &expiry);
            if (first && (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_OK))
                m_bContext = true;
            first = false;
            if (status == SEC_E_INCOMPLETE_MESSAGE) {
                needInput = true;
                continue;
            }
            // A token goes out even with a failure: it is the alert that tells the server why.
            if (out[0].pvBuffer) {
                HRESULT sent = out[0].cbBuffer ? SendRaw(static_cast<uint8_t*>(out[0].pvBuffer), out[0].cbBuffer)
                                               : S_OK;
                FreeContextBuffer(out[0].pvBuffer);
                if (FAILED(sent) && SUCCEEDED(status))
                    return sent;
            }
            if (status == SEC_E_OK) {
                KeepExtra(in, 2);  // application data that came with the last handshake record
                return S_OK;
            }
            if (status != SEC_I_CONTINUE_NEEDED)
                return E_REMOTE_HANDSHAKE;
            bool extra = in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer;
            KeepExtra(in, 2);
            needInput = !extra;
        }
    }

    HRESULT CheckPin(const uint8_t* fingerprint)
    {
        PCCERT_CONTEXT certificate = nullptr;
        if (QueryContextAttributesA(&m_context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &certificate) != SEC_E_OK ||
            !certificate)
            return E_REMOTE_CERTIFICATE;
        uint8_t digest[kFingerprintSize];
        bool hashed = Sha256(certificate->pbCertEncoded, certificate->cbCertEncoded, digest);
        // The query hands out a reference of our own, released as soon as the digest is taken and
        // ahead of the early return.
        CertFreeCertificateContext(certificate);
        if (!hashed)
            return E_REMOTE_CERTIFICATE;
        // Differences are gathered over the whole digest instead of stopping at the first, so the
        // time taken does not depend on where they are. Bytes 0x5A and 0x5B leave 0x01, and later
        // equal bytes cannot clear it.
        uint8_t difference = 0;
        for (size_t i = 0; i < kFingerprintSize; ++i)
            difference |= static_cast<uint8_t>(digest[i] ^ fingerprint[i]);
        return difference ? E_REMOTE_CERTIFICATE : S_OK;
    }

    // S_OK with plain text added, S_FALSE when the record is not complete yet, or a failure.
    HRESULT Decrypt()
    {
        // DecryptMessage works in place and needs four entries: the first holds the input, and it
        // relabels them as header, data, trailer and extra.
        SecBuffer buffers[4] = {
            {static_cast<ULONG>(m_incoming.Length()), SECBUFFER_DATA, m_incoming.Buffer()},
            {0, SECBUFFER_EMPTY, nullptr},
            {0, SECBUFFER_EMPTY, nullptr},
            {0, SECBUFFER_EMPTY, nullptr},
        };
        SecBufferDesc desc = {SECBUFFER_VERSION, 4, buffers};
        SECURITY_STATUS status = DecryptMessage(&m_context, &desc, 0, nullptr);
        if (status == SEC_E_INCOMPLETE_MESSAGE)
            return S_FALSE;
        if (status != SEC_E_OK)
            return E_REMOTE_LOST;  // close_notify (SEC_I_CONTEXT_EXPIRED), renegotiation or a bad record
        // The data entry points into m_incoming, so the plain text must be copied out before
        // KeepExtra moves the remaining bytes over it.
        for (const SecBuffer& b : buffers) {
            if (b.BufferType == SECBUFFER_DATA && b.cbBuffer &&
                !m_plain.Append(static_cast<const uint8_t*>(b.pvBuffer), b.cbBuffer))
                return E_OUTOFMEMORY;
        }
        KeepExtra(buffers, 4);
        return S_OK;
    }

    // Keeps Winsock started for as long as the channel lives. Members are destroyed after the
    // destructor body, so it is still up when closesocket runs.
    CSocketsStartup m_sockets{0x0202};
    SOCKET m_socket = INVALID_SOCKET;
    CredHandle m_credentials;
    CtxtHandle m_context;
    bool m_bCredentials = false;
    bool m_bContext = false;
    SecPkgContext_StreamSizes m_sizes = {};
    CBytesBuffer m_incoming;  // encrypted bytes not yet decrypted
    CBytesBuffer m_plain;     // decrypted bytes not yet given out
    uint64_t m_deadline = 0;
};

class CSchannelConnector : public IConnector {
public:
    CSchannelConnector(const std::string& address, uint16_t port, const uint8_t (&fingerprint)[kFingerprintSize])
        : m_address(address), m_nPort(port)
    {
        std::memcpy(m_fingerprint, fingerprint, kFingerprintSize);
    }

    HRESULT Connect(DWORD timeoutMs, std::unique_ptr<IChannel>& channel) override
    {
        channel.reset();
        // Covers the name lookup, which needs Winsock before there is a channel; the channel holds
        // a startup of its own for the time after this function.
        CSocketsStartup sockets(0x0202);
        if (!sockets.Started())
            return E_REMOTE_SOCKETS;
        Platform::CDottedAddress address;
        if (!Platform::LookupIPv4(m_address.c_str(), address))
            return E_REMOTE_NO_HOST;
        std::unique_ptr<CSchannelChannel> fresh(new (std::nothrow) CSchannelChannel());
        if (!fresh)
            return E_OUTOFMEMORY;
        if (HRESULT hr = fresh->Open(address, m_nPort, m_fingerprint, timeoutMs); FAILED(hr))
            return hr;
        // The caller gets the channel only after Open has succeeded, pin included. On the failure
        // paths above it keeps the null set at the start, and fresh cleans up what was opened.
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
    // Both the allocation and the copy of the address can throw; the exception stops here and the
    // caller sees a null connector.
    try {
        return std::unique_ptr<IConnector>(new CSchannelConnector(address, port, fingerprint));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace Remote
