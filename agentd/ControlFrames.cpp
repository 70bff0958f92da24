// The control port's side of one connection: TLS, the frames read and answered, the HELLO and the CALLs, the
// deadlines, and the close; the loop and the workers that drive it are in ControlServer.cpp.
#include "agentd/ControlServer.h"

#include "agentd/ControlConnection.h"
#include "agentd/Address.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>

namespace Agentd {
namespace {

using Remote::CFrame;
using Remote::CFrameReader;

// A connection being closed with an ERROR gets this long to take it; a peer that does not read loses it.
constexpr unsigned kClosingGraceMs = 1000;

}  // namespace

void CControlServer::Progress(CConnection& c)
{
    SSL* ssl = c.ssl.get();
    for (;;) {
        if (!c.handshaken) {
            ERR_clear_error();
            int r = SSL_accept(ssl);
            if (r == 1) {
                c.handshaken = true;
                Touch(c);
                continue;
            }
            int error = SSL_get_error(ssl, r);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                Watch(c, error == SSL_ERROR_WANT_READ ? EPOLLIN : EPOLLOUT);
                return;
            }
            Close(c, "TLS handshake failed");
            return;
        }
        if (c.outOffset < c.out.Size()) {
            ERR_clear_error();
            int r = SSL_write(ssl, c.out.Data() + c.outOffset, static_cast<int>(c.out.Size() - c.outOffset));
            if (r > 0) {
                c.outOffset += static_cast<size_t>(r);
                if (!c.closeAfterWrite)
                    Touch(c);
                continue;
            }
            int error = SSL_get_error(ssl, r);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                Watch(c, error == SSL_ERROR_WANT_READ ? EPOLLIN : EPOLLOUT);
                return;
            }
            Close(c, c.closeAfterWrite ? c.closing : "cannot answer");
            return;
        }
        if (c.out.Size() > 0) {
            c.out.Wipe();
            c.outOffset = 0;
        }
        if (c.closeAfterWrite) {
            Close(c, c.closing);
            return;
        }
        if (c.busy) {
            Watch(c, 0);
            return;
        }
        if (HandleFrame(c))
            continue;
        ERR_clear_error();
        int n = SSL_read(ssl, m_readBuffer.data(), static_cast<int>(m_readBuffer.size()));
        if (n > 0) {
            bool fed = c.reader.Feed(m_readBuffer.data(), static_cast<size_t>(n));
            Platform::SecureZero(m_readBuffer.data(), static_cast<size_t>(n));
            if (!fed && !c.reader.Broken()) {
                Close(c, "out of memory");
                return;
            }
            Touch(c);
            continue;
        }
        int error = SSL_get_error(ssl, n);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            // A quiet connection keeps no buffer of a frame it once read.
            if (c.reader.Buffered() == 0)
                c.reader = CFrameReader();
            Watch(c, error == SSL_ERROR_WANT_READ ? EPOLLIN : EPOLLOUT);
            return;
        }
        Close(c, "closed by the peer");
        return;
    }
}

bool CControlServer::HandleFrame(CConnection& c)
{
    CFrame frame;
    CFrameReader::Status status = ReadFrame(c, frame);
    if (status == CFrameReader::kFrame && c.authenticated)
        OnCall(c, std::move(frame));
    else if (status == CFrameReader::kFrame)
        OnHello(c, std::move(frame));
    return status != CFrameReader::kNeedMore;
}

CFrameReader::Status CControlServer::ReadFrame(CConnection& c, CFrame& frame)
{
    CFrameReader::Status status = c.reader.Next(frame);
    if (status == CFrameReader::kBroken) {
        uint32_t code = c.reader.Error() ? c.reader.Error() : Remote::kErrorMalformed;
        Answer(c, 0, code, ControlErrorText(code), ControlErrorText(code));
    }
    return status;
}

void CControlServer::OnHello(CConnection& c, CFrame frame)
{
    if (frame.type != Remote::kTypeHello) {
        Answer(c, frame.id, Remote::kErrorNotAuthenticated, ControlErrorText(Remote::kErrorNotAuthenticated),
               "not authenticated");
        return;
    }
    Remote::CHello hello;
    if (!Remote::DecodeHello(frame, hello)) {
        Answer(c, frame.id, Remote::kErrorMalformed, ControlErrorText(Remote::kErrorMalformed), "malformed HELLO");
        return;
    }
    unsigned refusals = 0;
    uint64_t waitMs = 0;
    if (m_sources.Blocked(c.address, m_now, refusals, waitMs)) {
        // Not checked at all: guessing from here costs a handshake and a wait, and tells nothing.
        ++m_nUnchecked;
        std::string name(reinterpret_cast<const char*>(hello.hostName.data), hello.hostName.size);
        LogLimited("refusals", c.address,
                   "control: " + c.peer + ": refused host \"" + Printable(name) + "\" unchecked: " +
                       std::to_string(refusals) + " refusals from " + ControlAddressText(c.address) +
                       ", checked again in " + std::to_string(waitMs) + " ms");
        Refuse(c, frame.id);
        return;
    }
    // Checked on a worker, as a CALL runs: the loop goes on serving every other connection meanwhile.
    std::unique_ptr<CJob> job(new CJob);
    job->hello = true;
    job->frame = std::move(frame);
    Post(c, std::move(job));
}

void CControlServer::OnCall(CConnection& c, CFrame frame)
{
    bool missedCalls = frame.type == Remote::kTypeMissedCalls && m_missedCalls;
    if (frame.type != Remote::kTypeCall && !missedCalls) {
        uint32_t code = frame.type == Remote::kTypeHello ? Remote::kErrorMalformed : Remote::kErrorUnknownType;
        Answer(c, frame.id, code, frame.type == Remote::kTypeHello ? "HELLO sent twice" : ControlErrorText(code),
               ControlErrorText(code));
        return;
    }
    std::unique_ptr<CJob> job(new CJob);
    job->missedCalls = missedCalls;
    job->frame = std::move(frame);
    job->host = c.host;
    Post(c, std::move(job));
}

bool CControlServer::OnHelloChecked(CConnection& c, CJob& job)
{
    uint32_t id = job.frameId;
    if (!job.host) {
        m_sources.Refused(c.address, m_now);
        LogLimited("refusals", c.address,
                   "control: " + c.peer + ": refused host \"" + Printable(job.name) +
                       "\": unknown host or wrong token");
        ++m_nRefusedCredentials;
        Refuse(c, id);
        return true;
    }
    if (m_nAuthenticated >= m_settings.maxConnections) {
        c.closing = "refused: too many connections open";
        ++m_nRefusedMaxConnections;
        Close(c, c.closing);
        return false;
    }
    c.authenticated = true;
    --m_nPending;
    ++m_nAuthenticated;
    m_sources.RemovePending(c.address, m_now);
    c.host = job.host;
    c.who = "host " + c.host->Host().name + " (" + c.peer + ")";
    m_log.Line("control: %s connected", c.who.c_str());
    if (FAILED(Remote::EncodeHelloOk(c.out, id, S_OK))) {
        Close(c, "out of memory");
        return false;
    }
    c.outOffset = 0;
    Touch(c);
    return true;
}

void CControlServer::Expire(CConnection& c)
{
    if (c.busy)
        return;
    if (c.closeAfterWrite) {
        Close(c, c.closing);
        return;
    }
    if (!c.handshaken) {
        Close(c, "TLS handshake not done in time");
        return;
    }
    if (!c.authenticated && m_now >= c.helloDeadline)
        Answer(c, 0, Remote::kErrorIdleTimeout, "no HELLO in time", "no HELLO in time");
    else
        Answer(c, 0, Remote::kErrorIdleTimeout, ControlErrorText(Remote::kErrorIdleTimeout), "idle for too long");
    Progress(c);
}

void CControlServer::Answer(CConnection& c, uint32_t id, uint32_t code, const char* message, const char* closing)
{
    Remote::CErrorMessage error;
    error.code = code;
    error.message = Remote::CBytes(message, static_cast<uint32_t>(std::strlen(message)));
    c.out.Wipe();
    c.outOffset = 0;
    if (FAILED(Remote::EncodeError(c.out, id, error)))
        c.out.Wipe();
    c.closeAfterWrite = true;
    c.closing = closing;
    SetDeadline(c, m_now + std::min(m_settings.idleMs, kClosingGraceMs));
}

void CControlServer::Refuse(CConnection& c, uint32_t id)
{
    c.out.Wipe();
    c.outOffset = 0;
    if (FAILED(Remote::EncodeHelloOk(c.out, id, E_ACCESSDENIED)))
        c.out.Wipe();
    c.closeAfterWrite = true;
    c.refused = true;
    c.closing = "refused";
    SetDeadline(c, m_now + std::min(m_settings.idleMs, kClosingGraceMs));
}

void CControlServer::Close(CConnection& c, const char* reason)
{
    if (c.handshaken)
        SSL_shutdown(c.ssl.get());  // one try at a close_notify; a peer that does not take it loses it
    ERR_clear_error();
    if (c.authenticated) {
        m_log.Line("control: %s: %s; its agents stay", c.who.c_str(), reason);
        --m_nAuthenticated;
    } else {
        --m_nPending;
        if (!c.refused)
            LogLimited("closed", c.address, "control: connection from " + c.peer + ": " + reason);
        m_sources.RemovePending(c.address, m_now);
    }
    SetDeadline(c, 0);
    ::epoll_ctl(m_epoll.Get(), EPOLL_CTL_DEL, c.fd.Get(), nullptr);
    c.ssl.reset();
    ERR_clear_error();
    c.fd.Reset();
    --m_nOpen;
    m_connections.erase(c.id);
}

void CControlServer::SetDeadline(CConnection& c, uint64_t deadline)
{
    if (c.deadline)
        m_deadlines.erase({c.deadline, c.id});
    c.deadline = deadline;
    if (deadline)
        m_deadlines.insert({deadline, c.id});
}

void CControlServer::Touch(CConnection& c)
{
    uint64_t deadline = m_now + m_settings.idleMs;
    // Whatever trickles in, a stranger's handshake and HELLO end at one deadline set on arrival.
    if (!c.authenticated)
        deadline = std::min(deadline, c.helloDeadline);
    SetDeadline(c, deadline);
}

void CControlServer::Watch(CConnection& c, uint32_t events)
{
    if (events == c.events)
        return;
    epoll_event event{};
    event.events = events;
    event.data.u64 = c.id;
    ::epoll_ctl(m_epoll.Get(), EPOLL_CTL_MOD, c.fd.Get(), &event);
    c.events = events;
}

}  // namespace Agentd
