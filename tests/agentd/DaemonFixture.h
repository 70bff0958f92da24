// A daemon for one test: a fresh state folder with its identity and two paired hosts, the store, a backend of
// recording agents (one per host, kept for the test to look at; or a real engine the test sets up) and a sender
// that keeps the wake packets.
#pragma once

#include "agentd/Daemon.h"
#include "agentd/Identity.h"
#include "tests/support/FakeNetAgent.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Makes a new CFakeNetAgent for every CreateHostAgent call and keeps it with the event callback
// the daemon passed in, so that a test can look at the calls the agent got and play events back
// through Emit. The fixture keeps one backend while daemons come and go, so the lists grow with
// each restart.
class CRecordingBackend : public Agentd::IAgentBackend {
public:
    HRESULT CreateHostAgent(Agentd::CEventCallback onEvent, CComPtr<INetAgent>& out) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        CFakeNetAgent* agent = new CFakeNetAgent();
        agent->AddRef();  // the test's own reference, released at the end
        m_agents.push_back(agent);
        m_callbacks.push_back(std::move(onEvent));
        // Attach takes over a reference without adding one: the daemon's side gets the one from
        // new, and the AddRef above keeps the agent alive after the daemon has let go. An old
        // agent's address is therefore not reused while the backend lives, and the pointer search
        // in Emit finds one match.
        out.Attach(agent);
        return S_OK;
    }
    std::string Describe() const override { return "recording agents"; }
    ~CRecordingBackend() override
    {
        for (CFakeNetAgent* agent : m_agents)
            agent->Release();
    }
    // Counted in order of creation over all daemons of a test; null past the end. The pointer is
    // borrowed and lasts as long as this backend.
    CFakeNetAgent* Agent(size_t i)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return i < m_agents.size() ? m_agents[i] : nullptr;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_agents.size();
    }
    // Plays an event of a host's agent as the backend would.
    void Emit(INetAgent* hostAgent, const SoftAgent::CEvent& event)
    {
        // Copied out under the lock and run after the lock is released, so that a callback which
        // comes back into this backend does not block on the same mutex.
        Agentd::CEventCallback callback;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            for (size_t i = 0; i < m_agents.size(); ++i)
                if (static_cast<INetAgent*>(m_agents[i]) == hostAgent)
                    callback = m_callbacks[i];
        }
        ASSERT_TRUE(callback) << "no such host agent";
        callback(event);
    }

private:
    std::mutex m_lock;
    std::vector<CFakeNetAgent*> m_agents;
    std::vector<Agentd::CEventCallback> m_callbacks;
};

class CKeptPackets : public Agentd::IPacketSender {
public:
    struct CPacket {
        sockaddr_in to;
        std::vector<uint8_t> data;
    };
    // Keeps a copy of the packet even when it reports a failure, so a test counts the attempts and
    // not the successes.
    bool Send(const sockaddr_in& to, const uint8_t* data, size_t size,
              std::vector<Agentd::CSendFailure>& failures) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_packets.push_back(CPacket{to, std::vector<uint8_t>(data, data + size)});
        if (m_failure.error)
            failures.push_back(m_failure);
        return m_failure.error == 0;
    }
    // Every send from now on fails so, as a proxy's interface without a route would.
    void Fail(const Agentd::CSendFailure& failure)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_failure = failure;
    }
    std::vector<CPacket> Packets()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_packets;
    }

private:
    std::mutex m_lock;
    std::vector<CPacket> m_packets;
    Agentd::CSendFailure m_failure;
};

// A private temporary folder, removed with everything in it at the end.
class CTempDir {
public:
    CTempDir()
    {
        // mkdtemp writes the final name into this array, so it must not be a string literal. If it
        // fails the path stays empty, and the destructor then removes nothing.
        char path[] = "/tmp/vell-agentd-test.XXXXXX";
        m_path = ::mkdtemp(path) ? path : "";
    }
    ~CTempDir()
    {
        if (!m_path.empty()) {
            std::string command = "rm -rf '" + m_path + "'";
            if (std::system(command.c_str()) != 0) {
            }
        }
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

struct CPairedHost {
    std::string name;
    std::string token;
    std::string mac;
};

class DaemonFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_state = m_dir.Path() + "/state";
        std::string error;
        ASSERT_TRUE(Agentd::CreateIdentity(m_state, m_fingerprint, error)) << error;
        m_store = Agentd::OpenSqliteStore(Agentd::StorePath(m_state), error);
        ASSERT_TRUE(m_store) << error;
        m_alice = Pair("alice-pc", "02:00:00:00:00:0A", "127.0.0.1:9");
        m_bob = Pair("bob-pc", "02:00:00:00:00:0B", "127.0.0.1:9");
        m_settings.stateDir = m_state;
        m_settings.control.sin_family = AF_INET;
        m_settings.control.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_settings.idleMs = 600;
        m_settings.handshakeMs = 1500;
        // Tests that wait for activity in the store poll for two seconds or more, many times this
        // interval.
        m_settings.activityFlushMs = 100;
    }
    void TearDown() override { StopDaemon(); }

    // The store gets the hash of the token; the plain token stays in the returned CPairedHost,
    // since a login needs it. The checks are EXPECT because ASSERT cannot be used in a function
    // that returns a value.
    CPairedHost Pair(const std::string& name, const std::string& mac, const std::string& wake)
    {
        CSecret token;
        EXPECT_TRUE(Agentd::MakeToken(token));
        Agentd::CHostRecord host;
        host.name = name;
        host.mac = mac;
        host.wake = wake;
        host.tokenHash = Agentd::TokenHash(token.Data(), token.Length());
        std::string error;
        EXPECT_TRUE(m_store->AddHost(host, error)) << error;
        return CPairedHost{name, std::string(token.Data(), token.Length()), mac};
    }

    // Settings are handed over here, so a test changes m_settings and m_pBackend before this call.
    void StartDaemon()
    {
        m_daemon.reset(new Agentd::CDaemon(m_settings, *m_store, *m_pBackend, m_packets, m_log));
        std::string error;
        ASSERT_TRUE(m_daemon->Start(error)) << error;
    }
    // May be called again or without a daemon: the pointer is null then, so TearDown does no harm
    // after a test that stopped its daemon itself.
    void StopDaemon()
    {
        if (m_daemon)
            m_daemon->Stop();
        m_daemon.reset();
    }
    uint16_t Port() const { return m_daemon->ControlPort(); }

    std::vector<std::string> LogLines()
    {
        std::lock_guard<std::mutex> guard(m_logLock);
        return m_lines;
    }

    CTempDir m_dir;
    std::string m_state;
    std::string m_fingerprint;
    std::unique_ptr<Agentd::IAgentStore> m_store;
    CPairedHost m_alice, m_bob;
    Agentd::CDaemonSettings m_settings;
    CRecordingBackend m_backend;
    Agentd::IAgentBackend* m_pBackend = &m_backend;  // a test may give the daemon a real engine instead
    CKeptPackets m_packets;
    std::mutex m_logLock;
    std::vector<std::string> m_lines;
    Agentd::CLog m_log{[this](const std::string& line) {
        std::lock_guard<std::mutex> guard(m_logLock);
        m_lines.push_back(line);
    }};
    // Declared last so that it is destroyed first: the daemon uses the store, backend, sender and
    // log above.
    std::unique_ptr<Agentd::CDaemon> m_daemon;
};
