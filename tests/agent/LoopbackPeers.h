// Sockets of the test's own on loopback, playing registrar or caller against a software agent, and the requests
// they send.
#pragma once

#include "agent/soft/SoftNetAgent.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace AgentTest {

inline SoftAgent::COptions LoopbackOptions()
{
    SoftAgent::COptions options;
    options.bindAddress = "127.0.0.1";
    // The tests' own registrars do not answer the removal of the binding at a stop; it is given up on soon.
    options.unregisterLimitMs = 300;
    return options;
}

// A UDP socket on loopback that plays registrar or caller.
class CUdpPeer {
public:
    // Bound to a loopback address of its own choice, such as 127.0.0.2 for a stranger on another host.
    explicit CUdpPeer(const char* bindAddress = "127.0.0.1")
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        EXPECT_EQ(1, ::inet_pton(AF_INET, bindAddress, &address.sin_addr)) << bindAddress;
        socklen_t length = sizeof(address);
        EXPECT_EQ(0, ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
        EXPECT_EQ(0, ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length));
        m_port = ntohs(address.sin_port);
    }
    ~CUdpPeer() { ::close(m_fd); }
    CUdpPeer(const CUdpPeer&) = delete;
    CUdpPeer& operator=(const CUdpPeer&) = delete;
    USHORT Port() const { return m_port; }
    void SendTo(USHORT port, const std::string& bytes)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }
    // The next datagram within timeoutMs, or empty; the sender's port in fromPort when asked for.
    std::string Receive(int timeoutMs = 2000, USHORT* fromPort = nullptr)
    {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1)
            return std::string();
        char buffer[65536];
        sockaddr_in from{};
        socklen_t length = sizeof(from);
        ssize_t n = ::recvfrom(m_fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (fromPort)
            *fromPort = ntohs(from.sin_port);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    }

private:
    int m_fd = -1;
    USHORT m_port = 0;
};

inline std::string Invite(USHORT from, const std::string& branch, const std::string& callId)
{
    return "INVITE sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(from) + ";branch=" +
           branch + ";rport\r\nFrom: <sip:bob@127.0.0.1>;tag=b1\r\nTo: <sip:alice@127.0.0.1>\r\nCall-ID: " + callId +
           "\r\nCSeq: 1 INVITE\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
}

// The same INVITE to another Request-URI (the registered contact, say).
inline std::string InviteTo(const std::string& uri, USHORT from, const std::string& branch, const std::string& callId)
{
    std::string invite = Invite(from, branch, callId);
    invite.replace(7, std::string("sip:alice@127.0.0.1").size(), uri);
    return invite;
}

// The contact a test account (user alice, parameter line=1) registers over UDP at the agent's port.
inline std::string ContactUri(USHORT port, const std::string& user = "alice", const std::string& line = "line=1")
{
    return "sip:" + user + "@127.0.0.1:" + std::to_string(port) + ";transport=UDP;" + line;
}

inline std::string Ack(USHORT from, const std::string& branch, const std::string& callId)
{
    std::string ack = Invite(from, branch, callId);
    ack.replace(0, 6, "ACK");
    ack.replace(ack.find("CSeq: 1 INVITE"), 14, "CSeq: 1 ACK");
    return ack;
}

// A TCP connection of the test's own; reads what the agent sends until it closes or a time passes.
class CTcpPeer {
public:
    explicit CTcpPeer(USHORT port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_bConnected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0;
    }
    ~CTcpPeer() { ::close(m_fd); }
    CTcpPeer(const CTcpPeer&) = delete;
    CTcpPeer& operator=(const CTcpPeer&) = delete;
    bool Connected() const { return m_bConnected; }
    void Send(const std::string& bytes) { EXPECT_EQ(ssize_t(bytes.size()), ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL)); }
    // Bytes until they hold a whole header block, the peer closes (closed set) or timeoutMs pass.
    std::string ReadMessage(int timeoutMs, bool& closed)
    {
        std::string out;
        closed = false;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (out.find("\r\n\r\n") == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{m_fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1)
                return out;
            char buffer[4096];
            ssize_t n = ::recv(m_fd, buffer, sizeof(buffer), 0);
            if (n <= 0) {
                closed = true;
                return out;
            }
            out.append(buffer, static_cast<size_t>(n));
        }
        return out;
    }
    // Bytes until the peer closes (closed set) or timeoutMs of silence.
    std::string Read(int timeoutMs, bool& closed)
    {
        std::string out;
        closed = false;
        for (;;) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) != 1)
                return out;
            char buffer[4096];
            ssize_t n = ::recv(m_fd, buffer, sizeof(buffer), 0);
            if (n <= 0) {
                closed = true;
                return out;
            }
            out.append(buffer, static_cast<size_t>(n));
        }
    }

private:
    int m_fd = -1;
    bool m_bConnected = false;
};

}  // namespace AgentTest
