// The remote agent: an INetAgent in the host that forwards every call to vell-agentd, one CALL frame out and its
// RESULT back, over a TLS connection that pins the daemon's certificate and presents the host's token. The agent
// itself lives on the daemon's machine and keeps working while this host sleeps.
//
// Records and texts belong to the call that passes them: what they hold is copied into the frame before the call
// returns, and the frame holding the credential is wiped. Calls are serialised on one connection. A lost connection
// is not retried within a call (a call that may have reached the daemon must not run twice); the next call connects
// again. A connection the daemon closed while we were idle (a sleeping host) is noticed before a call goes out and
// replaced, and a call that crossed the daemon's "idle timeout" ERROR on the wire (which the daemon sends without
// reading anything more) is sent once more on a fresh connection, so such calls are not lost.
//
// Results, besides what the daemon's agent answers:
//   E_REMOTE_TIMEOUT     (0x8007274C) connecting, the handshake, HELLO or the call took longer than its bound
//   E_REMOTE_REFUSED     (0x8007274D) nobody listens at the daemon's address
//   E_REMOTE_LOST        (0x80072746) the connection broke or the daemon closed it during the call
//   E_REMOTE_NO_HOST     (0x80072AF9) the daemon's address does not resolve
//   E_REMOTE_CERTIFICATE (0x80090325) the daemon's certificate is not the pinned one (nothing of ours was sent)
//   E_REMOTE_HANDSHAKE   (0x80090326) TLS could not be agreed
//   E_REMOTE_PROTOCOL    (0x8007000D) the daemon sent an oversized, malformed, wrong-version or unexpected frame,
//                                     or an ERROR frame other than "not authenticated"
//   E_ACCESSDENIED       (0x80070005) the daemon refused the host name or token
//   E_INVALIDARG                      a text longer than a frame field may carry (4096 bytes; a name 512 units)
//   E_POINTER                         a null record or out pointer
//   E_NOTIMPL                         the reserved slots, answered here without a frame
//   E_OUTOFMEMORY
// After any of the connection results above the connection is dropped and the next call connects afresh.
#pragma once

#include "agent/NetAgentBase.h"
#include "agent/remote/Channel.h"
#include "agent/remote/MissedCalls.h"
#include "agent/remote/Protocol.h"
#include "platform/CriticalSection.h"
#include "platform/Secret.h"

#include <memory>
#include <string>
#include <vector>

namespace Remote {

struct CRemoteOptions {
    std::string hostName;                       // sent in HELLO; the daemon knows the host by it
    DWORD connectTimeoutMs = kDefaultTimeoutMs;  // TCP connect, TLS handshake and HELLO together
    DWORD callTimeoutMs = kDefaultTimeoutMs;     // one CALL until its RESULT
};

class CRemoteNetAgent : public CNetAgentBase {
public:
    // A new agent with one reference. The token is taken over (and wiped with the agent). Connects on first use.
    static HRESULT Create(std::unique_ptr<IConnector> connector, const CRemoteOptions& options, CSecret&& token,
                          CRemoteNetAgent** agent);

    // Connects now if not connected, to report an unreachable or refusing daemon before the plug-in is bound.
    HRESULT Connect();

    // Takes the calls the daemon turned down for this host while it slept (agent/remote/MissedCalls.h), oldest
    // first; the daemon deletes them as the fetch confirms each page. S_OK with every call the daemon had;
    // S_FALSE when it had more than one fetch takes (the rest stay for the next); E_NOTIMPL from a daemon older
    // than the call (it closed the connection; the next call connects again); E_REMOTE_PROTOCOL for a page that
    // breaks the rules; the connection results above. What came before a failure stays in calls.
    HRESULT FetchMissedCalls(std::vector<CMissedCall>& calls);

    // INetAgent (IUnknown and the reserved slots, which answer E_NOTIMPL without a word to the daemon, come from
    // CNetAgentBase)
    HRESULT STDMETHODCALLTYPE AddSipDocument(SipDocument* document, AgentHandle* phDocument) override;
    HRESULT STDMETHODCALLTYPE RemoveSipDocument(AgentHandle hDocument) override;
    HRESULT STDMETHODCALLTYPE AddNetAgent(ULONG arg0, ULONG arg1, ULONG arg2, BSTR name,
                                          AgentHandle* phAgent) override;
    HRESULT STDMETHODCALLTYPE StartAgent(AgentHandle hAgent, ULONG mode) override;
    HRESULT STDMETHODCALLTYPE StopAgent(AgentHandle hAgent) override;
    HRESULT STDMETHODCALLTYPE RemoveNetAgent(AgentHandle hAgent) override;
    HRESULT STDMETHODCALLTYPE NetAgentRemoveGenerator(AgentHandle hAgent, AgentHandle hGenerator) override;
    HRESULT STDMETHODCALLTYPE SipAgentRemoveFilter(AgentHandle hAgent, AgentHandle hFilter) override;
    HRESULT STDMETHODCALLTYPE AgentGetStatus(AgentHandle hAgent, AgentStatus* status) override;
    HRESULT STDMETHODCALLTYPE NetAgentGetGeneratorStatus(AgentHandle hAgent, AgentHandle hGenerator,
                                                         GeneratorStatus* status) override;
    HRESULT STDMETHODCALLTYPE SipAgentAddCredential(AgentHandle hAgent, SipCredential* credential,
                                                    AgentHandle* phCredential) override;
    HRESULT STDMETHODCALLTYPE SipAgentRemoveCredential(AgentHandle hAgent, AgentHandle hCredential) override;
    HRESULT STDMETHODCALLTYPE SipAgentAddFilter(AgentHandle hAgent, ULONG arg1, ULONG arg2, FilterAction* action,
                                                ULONG arg4, ULONG methodLength, const char* method,
                                                AgentHandle* phFilter) override;
    HRESULT STDMETHODCALLTYPE SipAgentAddRegisterGenerator(AgentHandle hAgent, RegisterTarget* target,
                                                           RegisterMessage* message, ULONG arg3, ULONG arg4,
                                                           ULONG natKeepaliveInterval, ULONG arg6,
                                                           AgentHandle* phGenerator) override;

private:
    CRemoteNetAgent(std::unique_ptr<IConnector> connector, const CRemoteOptions& options, CSecret&& token);
    ~CRemoteNetAgent() override;

    // Encodes the call, sends it and reads its RESULT into output (held under the lock).
    template <class Call>
    HRESULT Invoke(const Call& call, typename Call::Result& output);
    // Sends the frame encode(writer, id) writes and takes its reply, under the lock.
    template <class Encode>
    HRESULT Roundtrip(Encode encode, CFrame& reply);
    // Connects (and says HELLO) unless a live connection is there; fresh tells which.
    HRESULT EnsureConnected(bool* fresh = nullptr);
    HRESULT Hello();
    // Sends the writer's frame and waits for the reply to it, dropping the connection on any failure.
    HRESULT Exchange(CFrameWriter& writer, uint32_t id, CFrame& reply);
    HRESULT Fail(HRESULT hr);
    bool IdleConnectionClosed();

    CCriticalSection m_lock;
    std::unique_ptr<IConnector> m_connector;
    CRemoteOptions m_options;
    CSecret m_token;
    std::unique_ptr<IChannel> m_channel;
    CFrameReader m_reader;
    uint32_t m_nNextId = 1;
    bool m_bIdleClosed = false;  // the last failure was the daemon's ERROR "idle timeout"
    uint32_t m_nErrorCode = 0;   // the code of the daemon's ERROR that ended the last exchange; 0: none
};

}  // namespace Remote
