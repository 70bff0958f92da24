#include "agent/soft/RegisterClient.h"

#include "agent/soft/SipSyntax.h"
#include "platform/Seams.h"

#include <osipparser2/osip_message.h>
#include <osipparser2/osip_parser.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace SoftAgent {
namespace {

// Challenges answered in a row without a success before the credentials count as refused.
constexpr unsigned kMaxChallengeRounds = 2;
// Requests sent again over a new connection after the old one closed under them.
constexpr unsigned kMaxResends = 2;
// 423 answers followed in a row; a registrar that keeps raising its minimum is refusing us.
constexpr unsigned kMaxIntervalRounds = 2;
// The largest expiry a registrar may make us ask for (a day): beyond that its Min-Expires is not believed.
constexpr ULONG kMaxMinExpires = 86400;
// The first wait after a failure while the binding still holds, before its jitter (50 to 100 %).
constexpr double kBoundRetryBaseMs = 4000;
// Public addresses learnt in a row with no 2xx confirming one: a registrar whose view keeps moving is not followed.
constexpr unsigned kMaxLearnRounds = 2;

// The leading number of a header's value ("120 (maintenance);duration=60" is 120); false without one.
bool HeaderNumber(const CSipMessage& message, const char* name, ULONG& value)
{
    osip_header_t* header = nullptr;
    if (!message.Raw() || osip_message_header_get_byname(message.Raw(), name, 0, &header) < 0 || !header ||
        !header->hvalue)
        return false;
    const char* p = header->hvalue;
    while (*p == ' ' || *p == '\t')
        ++p;
    size_t digits = 0;
    while (IsDigit(static_cast<unsigned char>(p[digits])))
        ++digits;
    uint32_t number = 0;
    if (!ParseNumber(p, digits, number))
        return false;
    value = number;
    return true;
}

// Failures that a later attempt may not meet: no answer, a broken transport, or a server that could not serve
// the request just then. Refusals of the account or its credentials are final.
bool Retryable(int status)
{
    return status == 408 || (status >= 500 && status < 600);
}

}  // namespace

CRegisterClient::CRegisterClient(const CRegisterRequest& request, const CSettings& settings, IOutput& output)
    : m_request(request),
      m_base(&request),
      m_active(request),
      m_settings(settings),
      m_output(output),
      m_random(std::random_device{}()),
      m_callId(RandomHex(32)),
      m_fromTag(RandomHex(16)),
      m_bLearning(settings.learnPublicAddress)
{
    // Known before the first request, so that whoever routes responses by Call-ID can do so from the start.
    if (!Rebuild(m_request.Expires())) {
        // The text goes as the plug-in wrote it, as it always could.
        m_active = m_request;
        m_nExpires = m_request.Expires();
    }
}

CRegisterClient::~CRegisterClient() = default;

double CRegisterClient::Random()
{
    if (m_settings.random) {
        double r = m_settings.random();
        return r < 0 ? 0 : (r >= 1 ? 0.999999 : r);
    }
    return std::uniform_real_distribution<double>(0.0, 1.0)(m_random);
}

bool CRegisterClient::Rebuild(ULONG expires)
{
    // The text as the plug-in gave it and the run completed it; only the dialog's identity and the expiry
    // are ours to choose.
    const CRegisterRequest& base = *m_base;
    std::string text = RewriteRegister(base.Render("z9hG4bK" + std::string(16, '0'), base.FirstCSeq(), std::string()),
                                       m_callId, m_fromTag, expires, m_removeContact);
    unsigned long port = std::strtoul(base.ContactPort().c_str(), nullptr, 10);
    CRegisterRequest rebuilt;
    if (text.empty() || !rebuilt.Prepare(text, base.ContactHost(), static_cast<USHORT>(port)))
        return false;
    m_active = rebuilt;
    m_nExpires = expires;
    return true;
}

void CRegisterClient::Start(TimePoint now)
{
    m_phase = kPhaseRegistering;
    m_state = kGeneratorRegistering;
    m_nCSeq = 0;
    if (m_settings.keepaliveInterval.count() > 0)
        m_keepaliveAt = now + m_settings.keepaliveInterval;
    SendNewRequest(now);
}

void CRegisterClient::SendNewRequest(TimePoint now)
{
    m_nCSeq = m_nCSeq == 0 ? m_request.FirstCSeq() : m_nCSeq + 1;
    m_branch = "z9hG4bK" + RandomHex(24);
    std::string authorization;
    m_bAuthInRequest = m_bHaveChallenge && m_settings.haveCredential && m_settings.password;
    if (m_bAuthInRequest) {
        authorization = AuthorizationLine(m_challenge, m_settings.user, *m_settings.password, "REGISTER",
                                          m_active.RequestUri(), ++m_nNonceCount, RandomHex(16));
    }
    m_text = m_active.Render(m_branch, m_nCSeq, authorization);
    Platform::SecureZero(&authorization[0], authorization.size());
    m_bInTransaction = true;
    m_bProvisional = false;
    m_bRefused = false;
    m_timeoutAt = now + 64 * m_settings.t1;
    if (m_phase == kPhaseUnregistering)
        m_timeoutAt = std::min(m_timeoutAt, m_unregisterBy);
    m_retransmitInterval = m_settings.t1;
    m_retransmitAt = m_settings.reliable ? TimePoint::max() : now + m_retransmitInterval;
    if (!m_output.SendToServer(m_text)) {
        Fail(kGeneratorErrorTransport, now, true);
        return;
    }
    m_output.OnClientEvent(EventKind::RequestSent, m_nCSeq, std::string());
}

void CRegisterClient::Finish()
{
    m_bInTransaction = false;
    m_retransmitAt = TimePoint::max();
    m_timeoutAt = TimePoint::max();
    // Only a transaction in flight is sent again; an engine holds thousands of idle clients.
    std::string().swap(m_text);
}

void CRegisterClient::EndUnregister(bool removed)
{
    Finish();
    m_phase = kPhaseDone;
    m_state = kGeneratorIdle;
    m_unregisterBy = TimePoint::max();
    m_output.OnUnregistered(removed);
}

void CRegisterClient::Fail(ULONG code, TimePoint now, bool retry, Ms retryAfter)
{
    if (m_phase == kPhaseUnregistering) {
        EndUnregister(false);
        return;
    }
    Finish();
    m_state = kGeneratorFailed;
    m_nErrorCode = code;
    m_refreshAt = TimePoint::max();
    // A datagram path keeps its NAT mapping open while the binding holds, so that the registrar's calls still
    // reach us between the retries.
    if (!retry || m_settings.reliable || now >= m_boundUntil)
        m_keepaliveAt = TimePoint::max();
    m_retryAt = TimePoint::max();
    m_bRefused = !retry;
    Ms delay(0);
    if (retry) {
        ++m_nFailures;
        if (retryAfter.count() >= 0) {
            delay = std::min(retryAfter, m_settings.backoffCap);
        } else {
            // RFC 5626 4.5: W = min(max-time, base-time * 2^consecutive-failures), waiting 50 to 100 % of W.
            double w = static_cast<double>(m_settings.backoffBase.count());
            for (unsigned i = 0; i < m_nFailures && w < m_settings.backoffCap.count(); ++i)
                w *= 2;
            w = std::min(w, static_cast<double>(m_settings.backoffCap.count()));
            delay = Ms(static_cast<long long>(w * (0.5 + 0.5 * Random())));
            // While the registrar still holds our binding, the tries start soon (2 to 4 s, doubling: a registrar
            // restarts in seconds) and each comes before the binding runs out, so that a restart or a short
            // overload costs the host nothing; the full backoff applies once the binding is gone.
            if (now < m_boundUntil) {
                double soon = kBoundRetryBaseMs;
                for (unsigned i = 1; i < m_nFailures && soon < w; ++i)
                    soon *= 2;
                delay = std::min(delay, Ms(static_cast<long long>(soon * (0.5 + 0.5 * Random()))));
                delay = std::min(delay, std::chrono::duration_cast<Ms>(m_boundUntil - now) / 2);
            }
        }
        delay = std::max(delay, m_settings.t1);
        m_retryAt = now + delay;
    }
    // The host may wake for a failure, so it hears only of those that cost it its registration: a refusal, no
    // binding to fall back on, or (from Tick) a binding that ran out meanwhile. A registrar that restarts or
    // is overloaded for a while is only retried while the binding it granted holds.
    if (!retry || now >= m_boundUntil)
        ReportFailure(code);
    if (retry)
        m_output.OnRetryScheduled(code, delay);
}

void CRegisterClient::ReportFailure(ULONG code)
{
    if (m_bFailureReported)
        return;
    m_bFailureReported = true;
    m_output.OnClientEvent(EventKind::RegistrationFailed, code, std::string());
}

void CRegisterClient::Unregister(TimePoint now)
{
    if (m_phase != kPhaseRegistering)
        return;
    m_refreshAt = TimePoint::max();
    m_keepaliveAt = TimePoint::max();
    m_retryAt = TimePoint::max();
    // Never accepted, or refused outright since: the registrar holds nothing of ours. (A binding whose 2xx was
    // lost on the way stays until it expires; a registrar that never answered would only make the stop wait.)
    if (m_registeredAt == TimePoint::max() || m_bRefused) {
        m_phase = kPhaseUnregistering;
        EndUnregister(false);
        return;
    }
    m_phase = kPhaseUnregistering;
    m_unregisterBy = now + m_settings.unregisterLimit;
    m_nChallengeRounds = 0;
    m_nResends = 0;
    if (!Rebuild(0)) {
        EndUnregister(false);
        return;
    }
    SendNewRequest(now);
}

bool CRegisterClient::OnResponse(const CSipMessage& response, TimePoint now)
{
    if (!m_bInTransaction || response.TopBranch() != m_branch || response.CSeqMethod() != "REGISTER" ||
        response.CSeqNumber() != m_nCSeq || response.CallId() != m_active.CallId())
        return false;
    int status = response.Status();
    if (status < 200) {
        m_bProvisional = true;
        if (!m_settings.reliable) {
            m_retransmitInterval = m_settings.t2;
            m_retransmitAt = now + m_retransmitInterval;
        }
        return true;
    }
    Finish();
    m_nResends = 0;
    if (status < 300) {
        m_nChallengeRounds = 0;
        if (m_phase == kPhaseUnregistering) {
            EndUnregister(true);
            return true;
        }
        m_nFailures = 0;
        m_nIntervalRounds = 0;
        m_bFailureReported = false;
        m_nErrorCode = 0;
        m_retryAt = TimePoint::max();
        m_state = kGeneratorRegistered;
        if (m_registeredAt == TimePoint::max())
            m_registeredAt = now;
        m_nGranted = GrantedExpires(response, m_active);
        auto granted = Ms(static_cast<long long>(m_nGranted * 1000.0 * m_settings.expiryScale));
        m_boundUntil = m_nGranted > 0 ? now + granted : TimePoint::min();
        // RFC 3261 10.2.4: refreshed shortly before it runs out, and no more often; the keep-alives hold the NAT
        // mapping meanwhile.
        // The lead leaves a long registration a tenth of it (at least 32 s) to retry in should a refresh fail.
        Ms leastLead(static_cast<long long>(32000 * m_settings.expiryScale));
        Ms lead = std::min(granted / 2, std::max(granted / 10, leastLead));
        m_refreshAt = now + std::max(granted - lead, m_settings.t1);
        if (m_keepaliveAt == TimePoint::max() && m_settings.keepaliveInterval.count() > 0)
            m_keepaliveAt = now + m_settings.keepaliveInterval;
        if (!m_removeContact.empty()) {
            // The old Contact's binding is gone with this answer: later requests name ours alone.
            m_removeContact.clear();
            Rebuild(m_nExpires);
        }
        m_output.OnClientEvent(EventKind::Registered, m_nGranted, std::string());
        if (m_bLearning)
            LearnPublicAddress(response, now);
        return true;
    }
    if (status == 401 || status == 407) {
        CDigestChallenge challenge;
        bool sameNonce = m_bAuthInRequest && ReadChallenge(response, challenge) && challenge.nonce == m_challenge.nonce;
        if (!m_settings.haveCredential || !m_settings.password || !ReadChallenge(response, challenge) ||
            (sameNonce && !challenge.stale) || ++m_nChallengeRounds > kMaxChallengeRounds) {
            Fail(static_cast<ULONG>(status), now, false);
            return true;
        }
        m_output.OnClientEvent(EventKind::Challenged, static_cast<ULONG>(status), challenge.realm);
        m_challenge = challenge;
        m_bHaveChallenge = true;
        m_nNonceCount = 0;
        SendNewRequest(now);
        return true;
    }
    // RFC 3261 10.2.8: ask again for at least the registrar's minimum.
    ULONG minimum = 0;
    if (status == 423 && m_phase == kPhaseRegistering && HeaderNumber(response, "min-expires", minimum) &&
        minimum > m_nExpires && minimum <= kMaxMinExpires && ++m_nIntervalRounds <= kMaxIntervalRounds &&
        Rebuild(minimum)) {
        SendNewRequest(now);
        return true;
    }
    ULONG retryAfter = 0;
    bool retry = Retryable(status);
    Ms wait(-1);
    if (retry && HeaderNumber(response, "retry-after", retryAfter))
        wait = Ms(static_cast<long long>(retryAfter * 1000.0 * m_settings.expiryScale));
    Fail(static_cast<ULONG>(status), now, retry, wait);
    return true;
}

void CRegisterClient::LearnPublicAddress(const CSipMessage& response, TimePoint now)
{
    std::string received;
    USHORT rport = 0;
    if (!ReadViaSource(response, received, rport))
        return;  // what it says of our address is not believed
    // Over a connection the source port is the connection's own, chosen for it alone: a listener that the
    // registrar could reach at our address is not there. It names where we are only behind a NAT (received
    // tells), where reusing that connection is the one way in.
    if (m_settings.reliable && (received.empty() || received == m_active.SentByHost()))
        return;
    std::string host = received.empty() ? m_active.SentByHost() : received;
    std::string port = rport != 0 ? std::to_string(rport) : m_active.SentByPort();
    if (port.empty())
        port = "5060";
    std::string contactPort = m_active.ContactPort().empty() ? "5060" : m_active.ContactPort();
    if (host == m_active.ContactHost() && port == contactPort) {
        m_nLearnRounds = 0;
        return;
    }
    // A view that keeps moving, or moves back to where we came from, is a registrar or NAT we cannot follow;
    // the Contact stays where it is.
    if ((host == m_leftHost && port == m_leftPort) || ++m_nLearnRounds > kMaxLearnRounds) {
        m_bLearning = false;
        return;
    }
    auto learnt = std::make_unique<CRegisterRequest>();
    unsigned long portNumber = std::strtoul(port.c_str(), nullptr, 10);
    if (portNumber == 0 || portNumber > 65535 || !m_base->Readdressed(host, static_cast<USHORT>(portNumber), *learnt)) {
        m_bLearning = false;
        return;
    }
    CRegisterRequest before = m_active;
    std::unique_ptr<CRegisterRequest> previous = std::move(m_learnt);
    const CRegisterRequest* previousBase = m_base;
    m_learnt = std::move(learnt);
    m_base = m_learnt.get();
    m_removeContact = "<" + before.ContactUriText() + ">";
    if (!Rebuild(m_nExpires) || !m_output.MoveContact(before.Contact(), m_active.Contact())) {
        m_learnt = std::move(previous);
        m_base = previousBase;
        m_active = before;
        m_removeContact.clear();
        m_bLearning = false;
        return;
    }
    m_leftHost = before.ContactHost();
    m_leftPort = contactPort;
    SendNewRequest(now);
}

void CRegisterClient::OnConnectionLost(TimePoint now)
{
    if (m_state == kGeneratorIdle || m_phase == kPhaseDone)
        return;
    if (m_bInTransaction) {
        if (++m_nResends > kMaxResends) {
            Fail(kGeneratorErrorTransport, now, true);
            return;
        }
        SendNewRequest(now);
    } else if (m_state == kGeneratorRegistered) {
        m_refreshAt = now;
    }
}

void CRegisterClient::Tick(TimePoint now)
{
    if (m_phase == kPhaseRegistering && !m_bFailureReported && now >= m_boundUntil &&
        m_boundUntil != TimePoint::min()) {
        // The granted expiry passed without a successful refresh: the registrar holds nothing of ours now.
        m_boundUntil = TimePoint::min();
        if (m_nErrorCode == 0)
            m_nErrorCode = kGeneratorErrorTimeout;
        if (m_state == kGeneratorRegistered && m_bInTransaction)
            m_state = kGeneratorRegistering;
        if (m_state == kGeneratorFailed)
            m_keepaliveAt = TimePoint::max();
        ReportFailure(m_nErrorCode);
    }
    if (m_bInTransaction && now >= m_timeoutAt) {
        Fail(kGeneratorErrorTimeout, now, true);
        return;
    }
    if (m_bInTransaction && now >= m_retransmitAt) {
        if (!m_output.SendToServer(m_text)) {
            Fail(kGeneratorErrorTransport, now, true);
            return;
        }
        m_output.OnClientEvent(EventKind::RequestRetransmitted, m_nCSeq, std::string());
        if (!m_bProvisional)
            m_retransmitInterval = std::min(2 * m_retransmitInterval, m_settings.t2);
        m_retransmitAt = now + m_retransmitInterval;
    }
    if (m_phase != kPhaseRegistering)
        return;
    if (m_state == kGeneratorFailed && !m_bInTransaction && now >= m_retryAt) {
        m_retryAt = TimePoint::max();
        m_state = kGeneratorRegistering;
        m_nChallengeRounds = 0;
        m_nResends = 0;
        SendNewRequest(now);
        return;
    }
    if (m_state == kGeneratorRegistered && !m_bInTransaction && now >= m_refreshAt) {
        m_refreshAt = TimePoint::max();
        SendNewRequest(now);
        if (m_state == kGeneratorFailed)
            return;
    }
    if ((m_state != kGeneratorFailed || now < m_boundUntil) && now >= m_keepaliveAt) {
        m_keepaliveAt = now + m_settings.keepaliveInterval;
        if (!m_output.SendToServer("\r\n\r\n")) {
            Fail(kGeneratorErrorTransport, now, true);
            return;
        }
        m_output.OnClientEvent(EventKind::KeepaliveSent, 0, std::string());
    }
}

CRegisterClient::TimePoint CRegisterClient::NextDeadline() const
{
    if (m_phase == kPhaseDone)
        return TimePoint::max();
    TimePoint next = std::min({m_keepaliveAt, m_refreshAt, m_retryAt});
    if (m_phase == kPhaseRegistering && !m_bFailureReported && m_boundUntil != TimePoint::min())
        next = std::min(next, m_boundUntil);
    if (m_bInTransaction)
        next = std::min({next, m_retransmitAt, m_timeoutAt});
    return next;
}

}  // namespace SoftAgent
