#include "agent/soft/RegisterClient.h"

#include "platform/Seams.h"

#include <algorithm>

namespace SoftAgent {
namespace {

// Challenges answered in a row without a success before the credentials count as refused.
constexpr unsigned kMaxChallengeRounds = 2;
// Requests sent again over a new connection after the old one closed under them.
constexpr unsigned kMaxResends = 2;

}  // namespace

CRegisterClient::CRegisterClient(const CRegisterRequest& request, const CSettings& settings, IOutput& output)
    : m_request(request), m_settings(settings), m_output(output)
{
}

CRegisterClient::~CRegisterClient() = default;

void CRegisterClient::Start(TimePoint now)
{
    m_state = kGeneratorRegistering;
    if (m_settings.keepaliveInterval.count() > 0)
        m_keepaliveAt = now + m_settings.keepaliveInterval;
    SendNewRequest(now);
}

void CRegisterClient::SendNewRequest(TimePoint now)
{
    m_nCSeq = m_bFirst ? m_request.FirstCSeq() : m_nCSeq + 1;
    m_bFirst = false;
    m_branch = "z9hG4bK" + RandomHex(24);
    std::string authorization;
    m_bAuthInRequest = m_bHaveChallenge && m_settings.haveCredential && m_settings.password;
    if (m_bAuthInRequest) {
        authorization = AuthorizationLine(m_challenge, m_settings.user, *m_settings.password, "REGISTER",
                                          m_request.RequestUri(), ++m_nNonceCount, RandomHex(16));
    }
    m_text = m_request.Render(m_branch, m_nCSeq, authorization);
    Platform::SecureZero(&authorization[0], authorization.size());
    m_bInTransaction = true;
    m_bProvisional = false;
    m_timeoutAt = now + 64 * m_settings.t1;
    m_retransmitInterval = m_settings.t1;
    m_retransmitAt = m_settings.reliable ? TimePoint::max() : now + m_retransmitInterval;
    if (!m_output.SendToServer(m_text)) {
        Fail(kGeneratorErrorTransport);
        return;
    }
    m_output.OnClientEvent(EventKind::RequestSent, m_nCSeq, std::string());
}

void CRegisterClient::Finish()
{
    m_bInTransaction = false;
    m_retransmitAt = TimePoint::max();
    m_timeoutAt = TimePoint::max();
}

void CRegisterClient::Fail(ULONG code)
{
    Finish();
    m_state = kGeneratorFailed;
    m_nErrorCode = code;
    m_refreshAt = TimePoint::max();
    m_keepaliveAt = TimePoint::max();
    m_output.OnClientEvent(EventKind::RegistrationFailed, code, std::string());
}

bool CRegisterClient::OnResponse(const CSipMessage& response, TimePoint now)
{
    if (!m_bInTransaction || response.TopBranch() != m_branch || response.CSeqMethod() != "REGISTER" ||
        response.CSeqNumber() != m_nCSeq || response.CallId() != m_request.CallId())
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
        m_state = kGeneratorRegistered;
        m_nGranted = GrantedExpires(response, m_request);
        auto granted = Ms(static_cast<long long>(m_nGranted * 1000.0 * m_settings.expiryScale));
        Ms lead = std::min(granted / 2, Ms(static_cast<long long>(32000 * m_settings.expiryScale)));
        Ms delay = std::min(granted - lead, m_settings.refreshInterval);
        delay = std::max(delay, m_settings.t1);
        m_refreshAt = now + delay;
        m_output.OnClientEvent(EventKind::Registered, m_nGranted, std::string());
        return true;
    }
    if (status == 401 || status == 407) {
        CDigestChallenge challenge;
        bool sameNonce = m_bAuthInRequest && ReadChallenge(response, challenge) && challenge.nonce == m_challenge.nonce;
        if (!m_settings.haveCredential || !m_settings.password || !ReadChallenge(response, challenge) || (sameNonce && !challenge.stale) ||
            ++m_nChallengeRounds > kMaxChallengeRounds) {
            Fail(static_cast<ULONG>(status));
            return true;
        }
        m_output.OnClientEvent(EventKind::Challenged, static_cast<ULONG>(status), challenge.realm);
        m_challenge = challenge;
        m_bHaveChallenge = true;
        m_nNonceCount = 0;
        SendNewRequest(now);
        return true;
    }
    Fail(static_cast<ULONG>(status));
    return true;
}

void CRegisterClient::OnConnectionLost(TimePoint now)
{
    if (m_state == kGeneratorFailed || m_state == kGeneratorIdle)
        return;
    if (m_bInTransaction) {
        if (++m_nResends > kMaxResends) {
            Fail(kGeneratorErrorTransport);
            return;
        }
        SendNewRequest(now);
    } else {
        m_refreshAt = now;
    }
}

void CRegisterClient::Tick(TimePoint now)
{
    if (m_bInTransaction && now >= m_timeoutAt) {
        Fail(kGeneratorErrorTimeout);
        return;
    }
    if (m_bInTransaction && now >= m_retransmitAt) {
        if (!m_output.SendToServer(m_text)) {
            Fail(kGeneratorErrorTransport);
            return;
        }
        m_output.OnClientEvent(EventKind::RequestRetransmitted, m_nCSeq, std::string());
        if (!m_bProvisional)
            m_retransmitInterval = std::min(2 * m_retransmitInterval, m_settings.t2);
        m_retransmitAt = now + m_retransmitInterval;
    }
    if (m_state == kGeneratorRegistered && !m_bInTransaction && now >= m_refreshAt) {
        m_refreshAt = TimePoint::max();
        SendNewRequest(now);
        if (m_state == kGeneratorFailed)
            return;
    }
    if (m_state != kGeneratorFailed && now >= m_keepaliveAt) {
        m_keepaliveAt = now + m_settings.keepaliveInterval;
        if (!m_output.SendToServer("\r\n\r\n")) {
            Fail(kGeneratorErrorTransport);
            return;
        }
        m_output.OnClientEvent(EventKind::KeepaliveSent, 0, std::string());
    }
}

CRegisterClient::TimePoint CRegisterClient::NextDeadline() const
{
    TimePoint next = std::min(m_keepaliveAt, m_refreshAt);
    if (m_bInTransaction)
        next = std::min({next, m_retransmitAt, m_timeoutAt});
    return next;
}

}  // namespace SoftAgent
