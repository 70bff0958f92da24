// The control port: TLS (1.2 or later, the daemon's own certificate), one thread per connection up to a limit.
// A connection must open with a HELLO naming a paired host and its token; then each CALL frame goes to that
// host's agents and is answered with a RESULT. A frame that breaks the rules, a wrong version, a CALL before a
// good HELLO or a connection silent for too long gets an ERROR and is closed; the other connections never wait
// for it. A closed connection leaves the host's agents as they are.
#pragma once

#include "agentd/HostAgents.h"
#include "agentd/Log.h"

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

typedef struct ssl_ctx_st SSL_CTX;

namespace Agentd {

struct CControlSettings {
    std::string certificatePath;
    std::string keyPath;
    sockaddr_in address{};
    unsigned idleMs = 30000;
    unsigned handshakeMs = 10000;
    unsigned maxConnections = 1024;
};

using CAuthenticator =
    std::function<std::shared_ptr<CHostAgents>(const std::string& name, const char* token, size_t length)>;

class CControlServer {
public:
    CControlServer(const CControlSettings& settings, CAuthenticator authenticate, CLog& log);
    ~CControlServer();
    CControlServer(const CControlServer&) = delete;
    CControlServer& operator=(const CControlServer&) = delete;

    bool Start(std::string& error);
    // Closes the port and every connection, and waits for their threads.
    void Stop();
    uint16_t Port() const { return m_nPort; }
    unsigned Connections() const;

private:
    void AcceptLoop();
    void Serve(int fd, std::string peer);

    CControlSettings m_settings;
    CAuthenticator m_authenticate;
    CLog& m_log;
    SSL_CTX* m_ctx = nullptr;
    int m_listen = -1;
    int m_wake[2] = {-1, -1};  // wakes the accept loop for a stop
    uint16_t m_nPort = 0;
    std::thread m_acceptThread;

    mutable std::mutex m_lock;
    std::condition_variable m_drained;
    std::map<int, bool> m_connections;  // open sockets, for a stop to shut down
    bool m_bStopping = false;
};

}  // namespace Agentd
