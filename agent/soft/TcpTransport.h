// The engine's TCP side: the listener on the engine's port and the connections it accepts, and the connection each
// run opens to its registrar, all served by one thread with poll. Other threads never touch a socket: they queue
// what a run sends, and the thread writes it, so a slow peer holds up no caller. Each connection frames its own
// stream and keeps a bounded output buffer.
#pragma once

#include "agent/soft/Socket.h"
#include "agent/soft/StreamFramer.h"
#include "agent/soft/Transport.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace SoftAgent {

class CTcpTransport {
public:
    CTcpTransport();
    ~CTcpTransport();
    CTcpTransport(const CTcpTransport&) = delete;
    CTcpTransport& operator=(const CTcpTransport&) = delete;

    // Listens on address:port (the port the UDP side already holds). False when it cannot.
    bool Open(const sockaddr_in& address, USHORT port, unsigned maxConnections, size_t maxMessageSize);
    bool Start(IInbound& inbound, unsigned stripe);
    void Stop();

    // Queues bytes for the registrar of run owner over the run's own connection, opening one first when it has
    // none. A connection that cannot be made or that breaks is reported through IInbound::OnConnectionLost.
    bool SendToServer(uint64_t owner, const sockaddr_in& server, const std::string& bytes);
    // Closes the run's connection, if any, without reporting it lost.
    void CloseOwned(uint64_t owner);

private:
    struct CConnection;
    struct CCommand {
        bool close = false;
        uint64_t owner = 0;
        sockaddr_in server{};
        std::string bytes;
    };

    void Run();
    void RunCommands();
    void Accept();
    // Reads what is there; false when the connection is to be closed.
    bool Read(CConnection& connection);
    // Writes what the connection has queued; false when it is to be closed.
    bool Flush(CConnection& connection);
    void Close(uint64_t id, bool reportLost, bool countClosed = true);

    IInbound* m_inbound = nullptr;
    unsigned m_nStripe = 0;
    unsigned m_nMaxConnections = 64;
    size_t m_nMaxMessage = 16384;
    CFd m_listener;
    CFd m_wake;
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;

    std::mutex m_commandLock;
    std::vector<CCommand> m_commands;

    // The thread's own.
    uint64_t m_nNextId = 1;
    unsigned m_nAccepted = 0;
    std::map<uint64_t, std::unique_ptr<CConnection>> m_connections;
    std::map<uint64_t, uint64_t> m_byOwner;  // run id to connection id
};

}  // namespace SoftAgent
