// The metrics' HTTP server as scrapers and strangers meet it: the page on GET /metrics alone, a body never taken,
// a crowd of idle connections held to the limits; and the store wrapper that counts the daemon's writes.
#include "agentd/Metrics.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

// A plain TCP connection to the server on loopback.
class CHttpClient {
public:
    // Destroying the object is how a test hangs up: HoldsIdleConnectionsToItsLimits drops a client
    // from its vector to give its place back. A client that never got a socket still holds -1 and
    // closes nothing.
    ~CHttpClient()
    {
        if (m_socket >= 0)
            ::close(m_socket);
    }
    // For one call per object: m_socket takes the new descriptor without a look at the old one.
    bool Connect(uint16_t port)
    {
        m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        // True means only that the kernel finished the handshake. A connection still waiting in
        // the server's listen queue passes too, which the limits test relies on for its third
        // client.
        return m_socket >= 0 && ::connect(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    bool Send(const std::string& bytes)
    {
        // MSG_NOSIGNAL turns a write to a connection the server has closed into a plain false;
        // without it SIGPIPE would end the whole test program. A partial send counts as a failure
        // as well.
        return ::send(m_socket, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Everything until the server closes, or what came within timeoutMs; closed tells which.
    std::string Read(int timeoutMs, bool& closed)
    {
        std::string out;
        closed = false;
        // One bound for the whole read, on a clock that cannot be set back: bytes that trickle in
        // do not extend it.
        auto bound = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < bound) {
            pollfd p{m_socket, POLLIN, 0};
            auto remaining = bound - std::chrono::steady_clock::now();
            // The cast rounds down, so with 0.4 ms left this is 0 and poll only looks without
            // waiting. The bound can also pass between the loop's test and here; the clamp below
            // keeps a negative number from poll, which would take it as no time limit at all.
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(remaining).count());
            // Time run out and a failed poll both end the read with closed still false.
            if (::poll(&p, 1, left > 0 ? left : 0) <= 0)
                break;
            char buffer[4096];
            ssize_t n = ::recv(m_socket, buffer, sizeof(buffer), 0);
            // 0 is the server's orderly close, a negative result an error such as a reset; either
            // way the connection is over. poll reports a hang-up or an error without being asked
            // for it, so these cases do reach recv.
            if (n <= 0) {
                closed = true;
                break;
            }
            out.append(buffer, static_cast<size_t>(n));
        }
        return out;
    }

private:
    int m_socket = -1;
};

class MetricsServer : public ::testing::Test {
protected:
    // Has to return void: the ASSERT macros leave a function with a bare return. Request returns a
    // string and so uses EXPECT.
    void Start(const Agentd::CMetricsLimits& limits = Agentd::CMetricsLimits())
    {
        // The port stays 0 from the braces, so the kernel picks a free one and test programs
        // running side by side do not collide. Port() then tells the clients which it was.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_server.reset(new Agentd::CMetricsServer(
            address,
            [this]() {
                // Counted on another thread than the test's, which is blocked in Read while the
                // page is made; hence the atomic.
                ++m_nRendered;
                return std::string("# TYPE vell_agentd_hosts gauge\nvell_agentd_hosts 3\n");
            },
            limits));
        std::string error;
        ASSERT_TRUE(m_server->Start(error)) << error;
        ASSERT_NE(0, m_server->Port());
    }
    // The whole answer to one request on a connection of its own.
    std::string Request(const std::string& request, bool& closed)
    {
        CHttpClient client;
        EXPECT_TRUE(client.Connect(m_server->Port()));
        EXPECT_TRUE(client.Send(request));
        // The 5 s are a ceiling. Read returns as soon as the server closes, so a passing request
        // does not wait them out.
        return client.Read(5000, closed);
    }

    // Declared before m_server and so destroyed after it: the render callback touches this count
    // through this and must not outlive it.
    std::atomic<unsigned> m_nRendered{0};
    std::unique_ptr<Agentd::CMetricsServer> m_server;
};

// compare cuts the range to the text's length, so a text shorter than the head is simply unequal:
// an empty answer does not start with "HTTP/1.1 200".
bool StartsWith(const std::string& text, const std::string& head)
{
    return text.compare(0, head.size(), head) == 0;
}

TEST_F(MetricsServer, ServesThePageOnGetMetricsAloneAndNeverTakesABody)
{
    Start();
    struct CCase {
        const char* name;
        std::string request;
        const char* status;
        // Whether the answer carries the page, and with it whether the render count goes up by
        // one.
        bool page;
    } cases[] = {
        {"the page", "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200", true},
        {"with a query", "GET /metrics?name=x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200", true},
        {"the root", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 404", false},
        {"below it", "GET /metrics/x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 404", false},
        {"a longer name", "GET /metricsx HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 404", false},
        {"a path up", "GET /../metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 404", false},
        {"POST with a body", "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde", "HTTP/1.1 405",
         false},
        {"PUT", "PUT /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", "HTTP/1.1 405",
         false},
        // Announces more than it sends: answered at once, from the head, and closed.
        {"GET with a body never sent", "GET /other HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n",
         "HTTP/1.1 404", false},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken anew for each row, since one server and one count serve the whole table: the two
        // page rows bring it to 2, and the refused ones must leave it there.
        unsigned before = m_nRendered.load();
        bool closed = false;
        std::string answer = Request(c.request, closed);
        EXPECT_TRUE(StartsWith(answer, c.status)) << answer;
        // The POST row and the row with the unsent body do not ask for the connection to be
        // closed, so there the server has to close it of its own accord.
        EXPECT_TRUE(closed) << "still open after its answer";
        EXPECT_EQ(c.page ? before + 1 : before, m_nRendered.load()) << "the page is made for GET /metrics alone";
        // Starts with the blank line that ends the head, so a match shows that the body begins
        // with the page, not merely that its text occurs somewhere.
        const char kPage[] = "\r\n\r\n# TYPE vell_agentd_hosts gauge\nvell_agentd_hosts 3\n";
        bool hasPage = answer.find(kPage) != std::string::npos;
        EXPECT_EQ(c.page, hasPage) << answer;
        if (c.page) {
            // The content type of the Prometheus text format, which a scraper uses to choose its
            // parser.
            EXPECT_NE(std::string::npos, answer.find("text/plain; version=0.0.4")) << answer;
        }
    }
}

TEST_F(MetricsServer, HoldsIdleConnectionsToItsLimits)
{
    const std::string kGet = "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    struct CCase {
        const char* name;
        unsigned connections;
        unsigned perAddress;
        bool closed;  // the one over the limit is closed at once; otherwise it waits, unread, for a free place
    } cases[] = {
        {"over the limit per address", 16, 2, true},
        {"over the limit in all", 2, 16, false},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.name);
        Agentd::CMetricsLimits limits;
        limits.connections = c.connections;
        limits.connectionsPerAddress = c.perAddress;
        // Longer than the reads of a row can take together, so that a place comes free because the
        // test gave it back and not because an idle connection timed out.
        limits.timeoutSeconds = 30;
        Start(limits);
        std::vector<std::unique_ptr<CHttpClient>> idle;
        for (int i = 0; i < 2; ++i) {
            idle.emplace_back(new CHttpClient);
            ASSERT_TRUE(idle.back()->Connect(m_server->Port()));
            ASSERT_TRUE(idle.back()->Send("GET /metr"));  // a head never finished
        }
        CHttpClient third;
        ASSERT_TRUE(third.Connect(m_server->Port()));
        ASSERT_TRUE(third.Send(kGet));
        bool closed = false;
        // The refused client returns at the close, well before 5 s. The waiting one gets no bytes
        // and no close, so its 500 ms are spent in full on each run.
        std::string answer = third.Read(c.closed ? 5000 : 500, closed);
        EXPECT_EQ(c.closed, closed);
        EXPECT_EQ("", answer) << "served over the limit";
        for (auto& client : idle) {
            client->Read(0, closed);
            EXPECT_FALSE(closed) << "a connection within the limits was closed";
        }
        // The one waiting in the listen queue gets the place given back.
        if (!c.closed) {
            idle.pop_back();
            // Nothing is sent again: the request from before the wait has been lying in the
            // socket's buffer and is answered once the server takes the connection.
            answer = third.Read(5000, closed);
            EXPECT_TRUE(StartsWith(answer, "HTTP/1.1 200")) << answer;
        }
        // Ends this row's server, with its limits, while the clients are still connected; the next
        // row starts its own.
        m_server.reset();
    }
}

TEST_F(MetricsServer, SaysWhichAddressItCannotHave)
{
    Start();
    sockaddr_in taken{};
    taken.sin_family = AF_INET;
    taken.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    taken.sin_port = htons(m_server->Port());
    // This time the port is a fixed one, held by the first server. The page is a dummy, since
    // Start is expected to fail before anyone could ask for it.
    Agentd::CMetricsServer second(taken, [] { return std::string(); });
    std::string error;
    EXPECT_FALSE(second.Start(error));
    EXPECT_NE(std::string::npos, error.find("cannot serve metrics on 127.0.0.1:" + std::to_string(m_server->Port())))
        << error;
}

// Answers every call with the result it is set to.
class CFixedStore : public Agentd::IAgentStore {
public:
    // The test flips this between two passes; the wrapper works on this same object and sees the
    // change at once.
    bool result = true;
    bool AddHost(Agentd::CHostRecord&, std::string&) override { return result; }
    bool RemoveHost(const std::string&, std::string&) override { return result; }
    bool FindHost(const std::string&, Agentd::CHostRecord&) override { return result; }
    bool Load(std::vector<Agentd::CHostState>&) override { return result; }
    bool AddDocument(int64_t, Agentd::CDocumentRecord&) override { return result; }
    bool AddAgent(int64_t, Agentd::CAgentRecord&) override { return result; }
    bool AddGenerator(Agentd::DaemonHandle, Agentd::CGeneratorRecord&) override { return result; }
    bool AddCredential(Agentd::DaemonHandle, Agentd::CCredentialRecord&) override { return result; }
    bool AddFilter(Agentd::DaemonHandle, Agentd::CFilterRecord&) override { return result; }
    bool SetStarted(Agentd::DaemonHandle, bool, uint32_t) override { return result; }
    bool Remove(Agentd::DaemonHandle) override { return result; }
    bool SaveActivity(const std::vector<Agentd::CAgentActivity>&,
                      const std::vector<std::pair<int64_t, int64_t>>&) override
    {
        return result;
    }
    bool LoadMissedCalls(int64_t, std::vector<Agentd::CMissedCallRecord>&) override { return result; }
    bool SaveMissedCalls(int64_t, const std::vector<Agentd::CMissedCallRecord>&,
                         const std::vector<int64_t>&) override
    {
        return result;
    }
    std::string LastError() const override { return "disk full"; }
};

TEST(CountingStore, CountsEveryWriteAndItsFailuresButNoRead)
{
    CFixedStore inner;
    Agentd::CCountingStore store(inner);
    // Collects the eleven results in a list instead of joining them with &&, so that a failing
    // write does not keep the later ones from being called. Braces evaluate from left to right,
    // which keeps the calls in this order.
    auto writeAll = [&store]() {
        std::string error;
        Agentd::CHostRecord host;
        Agentd::CDocumentRecord document;
        Agentd::CAgentRecord agent;
        Agentd::CGeneratorRecord generator;
        Agentd::CCredentialRecord credential;
        Agentd::CFilterRecord filter;
        return std::vector<bool>{store.AddHost(host, error), store.RemoveHost("a", error),
                                 store.AddDocument(1, document), store.AddAgent(1, agent),
                                 store.AddGenerator(1, generator), store.AddCredential(1, credential),
                                 store.AddFilter(1, filter), store.SetStarted(1, true, 0), store.Remove(1),
                                 store.SaveActivity({}, {}), store.SaveMissedCalls(1, {}, {1})};
    };
    auto readAll = [&store]() {
        Agentd::CHostRecord host;
        std::vector<Agentd::CHostState> hosts;
        std::vector<Agentd::CMissedCallRecord> calls;
        return store.FindHost("a", host) && store.Load(hosts) && store.LoadMissedCalls(1, calls);
    };
    EXPECT_EQ(std::vector<bool>(11, true), writeAll());
    EXPECT_TRUE(readAll());
    // Still 11 after the three reads, so these added nothing.
    EXPECT_EQ(11u, store.Writes());
    EXPECT_EQ(0u, store.Failures());
    inner.result = false;
    EXPECT_EQ(std::vector<bool>(11, false), writeAll()) << "a failure must reach the caller as it was";
    EXPECT_FALSE(readAll());
    // 11 from the first pass and 11 from the second: a failed write counts as a write and as a
    // failure.
    EXPECT_EQ(22u, store.Writes());
    EXPECT_EQ(11u, store.Failures());
    EXPECT_EQ("disk full", store.LastError());
}

}  // namespace
