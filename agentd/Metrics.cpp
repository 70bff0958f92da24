/*
 * Renders the daemon's figures as Prometheus text and serves them over HTTP. MetricsText only
 * turns a set of figures into a string; the server is given a render callable and runs it for each
 * GET of /metrics. That happens on libmicrohttpd's thread, so the callable must be fit to run
 * beside the rest of the daemon. Start hands the library a pointer to m_render, so the server
 * object must stay in place until Stop, which the destructor also calls, has ended the thread.
 */
#include "agentd/Metrics.h"

#include "agentd/Wake.h"

#include <microhttpd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace Agentd {
namespace {

const char kPrefix[] = "vell_agentd_";

// The format wants these two lines once per family and ahead of its samples, so call this before
// Sample with the same name. help is written as it is and must hold no line break or backslash.
void Family(std::string& out, const char* name, const char* type, const char* help)
{
    out += "# HELP ";
    out += kPrefix;
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += kPrefix;
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// Label values are the daemon's own words (state, reason), never a peer's: nothing in them needs escaping.
void Sample(std::string& out, const char* name, uint64_t value, const char* label = nullptr,
            const std::string& labelValue = std::string())
{
    // Without a label this gives a line such as vell_agentd_hosts 3; with one, the label and its
    // quoted value stand in braces between the name and the number.
    out += kPrefix;
    out += name;
    if (label) {
        out += '{';
        out += label;
        out += "=\"";
        out += labelValue;
        out += "\"}";
    }
    out += ' ';
    out += std::to_string(value);
    out += '\n';
}

// For a counter with a single unlabelled value. Families with labels call Family once and then
// Sample for each value.
void Counter(std::string& out, const char* name, const char* help, uint64_t value)
{
    Family(out, name, "counter", help);
    Sample(out, name, value);
}

MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                     const char*, size_t*, void**)
{
    // The pointer Start passed along with OnRequest: the server's own m_render, not a copy.
    const CMetricsServer::CRender& render = *static_cast<const CMetricsServer::CRender*>(cls);
    unsigned status = MHD_HTTP_OK;
    std::string body;
    const char* type = "text/plain; charset=utf-8";
    // Answered at the first call, on the head alone: a body is never taken, and MHD closes such a connection.
    if (std::strcmp(url, "/metrics") != 0) {
        status = MHD_HTTP_NOT_FOUND;
        body = "not found\n";
    } else if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0) {
        status = MHD_HTTP_METHOD_NOT_ALLOWED;
        body = "only GET\n";
    } else {
        // The caller is a C library, which an exception must not pass through, so running out of
        // memory becomes a 500 with an empty body.
        try {
            body = render();
            type = "text/plain; version=0.0.4; charset=utf-8";
        } catch (const std::bad_alloc&) {
            status = MHD_HTTP_INTERNAL_SERVER_ERROR;
            body.clear();
        }
    }
    // The library may send the answer after this function has returned and body is gone, so it has
    // to take a copy.
    MHD_Response* response =
        MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    // Without a response there is nothing to queue, and MHD_NO makes the library close the
    // connection.
    if (!response)
        return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    if (status == MHD_HTTP_METHOD_NOT_ALLOWED)
        MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, MHD_HTTP_METHOD_GET);
    MHD_Result queued = MHD_queue_response(connection, status, response);
    // This gives up only our own reference; a queued response is kept by the library until it is
    // sent. It is needed when queueing failed as well.
    MHD_destroy_response(response);
    return queued;
}

}  // namespace

std::string MetricsText(const CMetricFigures& f)
{
    std::string out;
    Family(out, "hosts", "gauge", "Paired hosts the daemon serves: restored at its start or connected since.");
    Sample(out, "hosts", f.hosts);
    Family(out, "agents", "gauge", "The hosts' agents, by whether their host has them started.");
    Sample(out, "agents", f.agentsStarted, "state", "started");
    Sample(out, "agents", f.agentsStopped, "state", "stopped");
    Counter(out, "registrations_total", "REGISTERs of the agents answered 2xx by their registrars.", f.registrations);
    Counter(out, "registration_failures_total", "Runs of failures that cost an agent its registration.",
            f.registrationFailures);
    Counter(out, "invites_answered_total", "INVITEs answered for a sleeping host.", f.invitesAnswered);
    Counter(out, "wakes_sent_total", "Wakes begun: bursts of magic packets to a host.", f.wakes);
    Counter(out, "wake_send_failures_total", "Magic packets that could not be sent, one per interface tried.",
            f.wakeSendFailures);
    Counter(out, "control_connections_accepted_total", "Connections taken on the control port.", f.controlAccepted);
    Family(out, "control_connections_refused_total", "counter",
           "Control connections closed unserved, by reason: max_connections, pending (the strangers' budget), "
           "out_of_memory, credentials (unknown host or wrong token), backoff (refused unchecked).");
    // An empty list leaves the family with its HELP and TYPE lines but no sample, so reasons must
    // be passed in even at 0 to be seen.
    for (const auto& refused : f.controlRefused)
        Sample(out, "control_connections_refused_total", refused.second, "reason", refused.first);
    Counter(out, "store_writes_total", "Writes to the store, failed ones included.", f.storeWrites);
    Counter(out, "store_write_failures_total", "Writes to the store that failed.", f.storeWriteFailures);
    return out;
}

CMetricsServer::CMetricsServer(const sockaddr_in& address, CRender render, const CMetricsLimits& limits)
    : m_address(address), m_render(std::move(render)), m_limits(limits)
{
}

// The body runs before the members are destroyed, so the thread has ended by the time m_render
// goes away.
CMetricsServer::~CMetricsServer()
{
    Stop();
}

// After a success, call Stop before starting again, because m_daemon is overwritten. On failure it
// stays null and Stop has nothing to do.
bool CMetricsServer::Start(std::string& error)
{
    // One thread of MHD's own polls every connection; the limits keep a crowd of scrapers (or of idlers) small.
    m_daemon = MHD_start_daemon(MHD_USE_AUTO_INTERNAL_THREAD, ntohs(m_address.sin_port), nullptr, nullptr,
                                &OnRequest, &m_render,
                                MHD_OPTION_SOCK_ADDR, reinterpret_cast<const sockaddr*>(&m_address),
                                MHD_OPTION_CONNECTION_LIMIT, m_limits.connections,
                                MHD_OPTION_PER_IP_CONNECTION_LIMIT, m_limits.connectionsPerAddress,
                                MHD_OPTION_CONNECTION_TIMEOUT, m_limits.timeoutSeconds,
                                MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(16 * 1024),
                                MHD_OPTION_END);
    if (!m_daemon) {
        // Copied before EndpointText and the string building, which may change errno. A zero means
        // the library failed without a system error, and the fixed text is used.
        int problem = errno;
        error = "cannot serve metrics on " + EndpointText(m_address) + ": " +
                (problem ? std::strerror(problem) : "the HTTP server did not start");
        return false;
    }
    // With port 0 the system picks a free port, so the library is asked which one was bound. The
    // configured port is the fallback if it cannot tell.
    const MHD_DaemonInfo* info = MHD_get_daemon_info(m_daemon, MHD_DAEMON_INFO_BIND_PORT);
    m_nPort = info ? info->port : ntohs(m_address.sin_port);
    return true;
}

// A second call finds m_daemon null and returns, so an explicit Stop followed by the destructor is
// fine. It must not be called from render: it would wait for the very thread it runs on.
void CMetricsServer::Stop()
{
    if (!m_daemon)
        return;
    MHD_stop_daemon(m_daemon);
    m_daemon = nullptr;
}

}  // namespace Agentd
