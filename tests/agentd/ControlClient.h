// A bare control-channel client for the daemon's tests: TLS to a loopback port, then whole frames or raw bytes,
// so that tests can send what no well-behaved client would.
#pragma once

#include "agent/remote/Protocol.h"

#include <cstdint>
#include <string>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

class CControlClient {
public:
    CControlClient();
    ~CControlClient();
    CControlClient(const CControlClient&) = delete;
    CControlClient& operator=(const CControlClient&) = delete;

    // TCP and the TLS handshake; the server's certificate's fingerprint is kept for the caller to check.
    bool Connect(uint16_t port);
    // TCP only, for a peer that never speaks TLS.
    bool ConnectPlain(uint16_t port);
    // The loopback address later connections come from ("127.0.0.2"), so that one test plays several sources.
    void From(const std::string& address) { m_source = address; }
    void Close();
    std::string PeerFingerprint() const { return m_fingerprint; }

    bool SendRaw(const void* data, size_t size);
    bool Send(const Remote::CFrameWriter& writer) { return SendRaw(writer.Data(), writer.Size()); }
    // The next whole frame, waiting up to timeoutMs; false on time-out, close or a broken stream.
    bool Read(Remote::CFrame& frame, int timeoutMs = 5000);
    // True once the daemon has closed the connection (within timeoutMs; 0 looks without waiting).
    bool WaitClosed(int timeoutMs = 5000);

    // HELLO and its answer; false when no HELLO_OK came.
    bool Hello(const std::string& host, const std::string& token, HRESULT& result);
    // One call and its result; false when no RESULT came.
    template <class Call>
    bool Invoke(const Call& call, HRESULT& hr, typename Call::Result& out)
    {
        Remote::CFrameWriter writer;
        if (FAILED(Remote::EncodeCall(writer, ++m_nId, call)) || !Send(writer))
            return false;
        Remote::CFrame frame;
        return Read(frame) && frame.id == m_nId && Remote::DecodeResult(frame, hr, out);
    }
    uint32_t NextId() { return ++m_nId; }

private:
    bool Connected() const { return m_fd >= 0; }
    int m_fd = -1;
    SSL_CTX* m_ctx = nullptr;
    SSL* m_ssl = nullptr;
    Remote::CFrameReader m_reader;
    std::string m_fingerprint;
    std::string m_source;
    uint32_t m_nId = 0;
};
