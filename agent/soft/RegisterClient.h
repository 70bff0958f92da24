// The register generator's work: one REGISTER transaction at a time (RFC 3261 17.1.2 timers over UDP), answers to
// Digest challenges, refreshes shortly before the granted expiry (RFC 3261 10.2.4), NAT keep-alives, retries after
// a failure with growing, jittered waits, optionally the public address the registrar sees us at, and the removal
// of the binding when the agent stops.
// It owns no socket and no clock: the run feeds it time, responses and transport failures, and it sends
// through its output, so it can be driven in tests without a network.
#pragma once

#include "agent/soft/Digest.h"
#include "agent/soft/Events.h"
#include "agent/soft/Options.h"
#include "agent/soft/SipMessages.h"
#include "platform/Secret.h"

#include <chrono>
#include <functional>
#include <memory>
#include <random>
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
        Ms keepaliveInterval{30000};  // zero: no keep-alives
        double expiryScale = 1.0;     // applied to the granted expiry and to Retry-After (tests only)
        bool haveCredential = false;
        std::string user;
        // The owner's copy, which must outlive the client; the client makes none of its own.
        const CSecret* password = nullptr;
        // Waits between attempts after a failure (RFC 5626 4.5): min(backoffCap, backoffBase * 2^failures), of
        // which a random 50 to 100 per cent is waited.
        Ms backoffBase{30000};
        Ms backoffCap{1800000};
        // The most a stop spends removing the binding; the host gives a stop 60 s in all.
        Ms unregisterLimit{4000};
        // Jitter source, uniform in [0, 1); empty: a generator of the client's own.
        std::function<double()> random;
        // Register the address the registrar's 2xx says our requests come from (top Via received and rport) as
        // the Contact's host:port when it differs, removing the binding of the old one.
        bool learnPublicAddress = false;
    };

    class IOutput {
    public:
        // Sends bytes to the registrar; false when the transport failed. Over a stream, the output opens a new
        // connection when it has none.
        virtual bool SendToServer(const std::string& bytes) = 0;
        virtual void OnClientEvent(EventKind kind, ULONG value, const std::string& detail) = 0;
        // A failure (value as the generator's ErrorCode) after which the client tries again in delay. A run of
        // failures is reported once as RegistrationFailed: at once when the registrar refused us outright or holds
        // no binding of ours, else only when the binding its last 2xx granted ran out before a refresh succeeded.
        virtual void OnRetryScheduled(ULONG /*code*/, Ms /*delay*/) {}
        // The registrar sees our requests come from another address than the Contact names (a NAT): true when the
        // client may register after instead of before, requests for after being ours from now on; false keeps
        // before, and the client learns no more.
        virtual bool MoveContact(const CSipUri& /*before*/, const CSipUri& /*after*/) { return false; }
        // The removal of the binding ended: removed when the registrar confirmed it, else it failed or ran out of
        // time. Done() is true from here on.
        virtual void OnUnregistered(bool /*removed*/) {}

    protected:
        ~IOutput() = default;
    };

    CRegisterClient(const CRegisterRequest& request, const CSettings& settings, IOutput& output);
    ~CRegisterClient();
    CRegisterClient(const CRegisterClient&) = delete;
    CRegisterClient& operator=(const CRegisterClient&) = delete;

    // Sends the first REGISTER and starts the keep-alives. Each client is a registration of its own: a Call-ID
    // and From tag drawn when it is made, so that a binding left by an earlier run can never make the registrar
    // refuse our CSeq.
    void Start(TimePoint now);
    // Removes our binding: a REGISTER with Expires 0 for our contact, a challenge to it answered, within
    // unregisterLimit. Refreshes, retries and keep-alives end. Nothing is sent when the registrar never accepted
    // a REGISTER of this client, or refused the last one outright.
    void Unregister(TimePoint now);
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
    // True once the removal asked for by Unregister has ended; the run may then close its sockets.
    bool Done() const { return m_phase == kPhaseDone; }
    // When the registrar first accepted our binding (TimePoint::max() before that): a connection it opens to us
    // later than this may carry calls meant for us, and keeps doing so across refreshes.
    TimePoint RegisteredAt() const { return m_registeredAt; }
    // This registration's Call-ID and From tag, fixed from construction on: REGISTER responses carry this Call-ID.
    const std::string& CallId() const { return m_active.CallId(); }
    const std::string& FromTag() const { return m_fromTag; }
    // The Contact this client registers: the plug-in's, or the public one it learnt.
    const CSipUri& Contact() const { return m_active.Contact(); }
    // Until when the binding granted by the last 2xx holds; TimePoint::min() while there is none.
    TimePoint BoundUntil() const { return m_boundUntil; }

private:
    enum Phase { kPhaseRegistering, kPhaseUnregistering, kPhaseDone };

    void SendNewRequest(TimePoint now);
    // A failure: retried after a wait when retry is set, else final.
    void Fail(ULONG code, TimePoint now, bool retry, Ms retryAfter = Ms(-1));
    void Finish();
    void EndUnregister(bool removed);
    // Posts RegistrationFailed unless this run of failures has been reported.
    void ReportFailure(ULONG code);
    // After a 2xx to our REGISTER: registers the address the registrar saw us at when the Contact names another.
    void LearnPublicAddress(const CSipMessage& response, TimePoint now);
    // Makes m_active the base text with this registration's Call-ID, From tag and the expiry asked for, and the
    // removal of m_removeContact when one is pending.
    bool Rebuild(ULONG expires);
    double Random();

    const CRegisterRequest& m_request;
    // What m_active is built from: m_request, or m_learnt once a public address was learnt (only then does a
    // client hold a third copy of the text).
    const CRegisterRequest* m_base;
    std::unique_ptr<CRegisterRequest> m_learnt;
    CRegisterRequest m_active;
    CSettings m_settings;
    IOutput& m_output;
    // Only the retries' jitter draws from it: a small generator, since an engine holds one client per agent.
    std::minstd_rand m_random;

    Phase m_phase = kPhaseRegistering;
    GeneratorState m_state = kGeneratorIdle;
    ULONG m_nErrorCode = 0;
    ULONG m_nGranted = 0;
    ULONG m_nExpires = 0;  // asked for in our REGISTER
    std::string m_callId;
    std::string m_fromTag;

    bool m_bInTransaction = false;
    bool m_bProvisional = false;
    bool m_bAuthInRequest = false;
    bool m_bRefused = false;  // the last answer was a final refusal: no binding to remove
    std::string m_branch;
    uint32_t m_nCSeq = 0;
    std::string m_text;
    Ms m_retransmitInterval{0};
    TimePoint m_retransmitAt = TimePoint::max();
    TimePoint m_timeoutAt = TimePoint::max();
    TimePoint m_refreshAt = TimePoint::max();
    TimePoint m_keepaliveAt = TimePoint::max();
    TimePoint m_retryAt = TimePoint::max();
    TimePoint m_unregisterBy = TimePoint::max();
    TimePoint m_registeredAt = TimePoint::max();
    TimePoint m_boundUntil = TimePoint::min();

    bool m_bHaveChallenge = false;
    CDigestChallenge m_challenge;
    uint32_t m_nNonceCount = 0;
    unsigned m_nChallengeRounds = 0;
    unsigned m_nResends = 0;
    unsigned m_nFailures = 0;  // in a row, for the backoff
    bool m_bFailureReported = false;
    unsigned m_nIntervalRounds = 0;  // 423 answers in a row

    bool m_bLearning = false;
    unsigned m_nLearnRounds = 0;  // addresses learnt in a row without a 2xx that confirmed one
    std::string m_removeContact;  // "<uri>" of the Contact left behind, until a 2xx confirms its removal
    std::string m_leftHost;       // the address last left, never returned to
    std::string m_leftPort;
};

}  // namespace SoftAgent
