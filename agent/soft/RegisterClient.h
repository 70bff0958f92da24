// The register generator's work: one REGISTER transaction at a time (RFC 3261 17.1.2 timers over UDP), answers to
// Digest challenges, refreshes before the granted expiry and at least every refresh interval, and NAT keep-alives.
// It owns no socket and no clock: the session feeds it time, responses and transport failures, and it sends
// through its output, so it can be driven in tests without a network.
#pragma once

#include "agent/soft/Digest.h"
#include "agent/soft/SipMessages.h"
#include "agent/soft/Events.h"
#include "agent/soft/Options.h"
#include "platform/Secret.h"

#include <chrono>
#include <string>

namespace SoftAgent {

class CRegisterClient {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;
    using Ms = std::chrono::milliseconds;

    struct CSettings {
        bool reliable = false;  // a stream transport: no retransmissions
        Ms t1{500};
        Ms t2{4000};
        Ms refreshInterval{30000};  // refresh at least this often
        Ms keepaliveInterval{30000};  // zero: no keep-alives
        double expiryScale = 1.0;     // applied to the granted expiry (tests only)
        bool haveCredential = false;
        std::string user;
        // The owner's copy, which must outlive the client; the client makes none of its own.
        const CSecret* password = nullptr;
    };

    class IOutput {
    public:
        // Sends bytes to the registrar; false when the transport failed.
        virtual bool SendToServer(const std::string& bytes) = 0;
        virtual void OnClientEvent(EventKind kind, ULONG value, const std::string& detail) = 0;

    protected:
        ~IOutput() = default;
    };

    CRegisterClient(const CRegisterRequest& request, const CSettings& settings, IOutput& output);
    ~CRegisterClient();
    CRegisterClient(const CRegisterClient&) = delete;
    CRegisterClient& operator=(const CRegisterClient&) = delete;

    // Sends the first REGISTER and starts the keep-alives.
    void Start(TimePoint now);
    // A response from the network; false when it answers no request of ours (a stray).
    bool OnResponse(const CSipMessage& response, TimePoint now);
    // The stream to the registrar closed: a request in flight is sent again over a new one (twice at most), an idle
    // registration is refreshed at once.
    void OnConnectionLost(TimePoint now);
    // Does whatever is due at now.
    void Tick(TimePoint now);
    // When Tick next has something to do; TimePoint::max() when nothing is scheduled.
    TimePoint NextDeadline() const;

    GeneratorState State() const { return m_state; }
    ULONG ErrorCode() const { return m_nErrorCode; }
    ULONG GrantedSeconds() const { return m_nGranted; }

private:
    void SendNewRequest(TimePoint now);
    void Fail(ULONG code);
    void Finish();

    const CRegisterRequest& m_request;
    CSettings m_settings;
    IOutput& m_output;

    GeneratorState m_state = kGeneratorIdle;
    ULONG m_nErrorCode = 0;
    ULONG m_nGranted = 0;

    bool m_bInTransaction = false;
    bool m_bFirst = true;
    bool m_bProvisional = false;
    bool m_bAuthInRequest = false;
    std::string m_branch;
    uint32_t m_nCSeq = 0;
    std::string m_text;
    Ms m_retransmitInterval{0};
    TimePoint m_retransmitAt = TimePoint::max();
    TimePoint m_timeoutAt = TimePoint::max();
    TimePoint m_refreshAt = TimePoint::max();
    TimePoint m_keepaliveAt = TimePoint::max();

    bool m_bHaveChallenge = false;
    CDigestChallenge m_challenge;
    uint32_t m_nNonceCount = 0;
    unsigned m_nChallengeRounds = 0;
    unsigned m_nResends = 0;
};

}  // namespace SoftAgent
