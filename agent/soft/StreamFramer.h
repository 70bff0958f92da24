// Cuts a TCP byte stream into SIP messages (RFC 3261 18.3): each message ends after its headers' empty line and as
// many body bytes as its Content-Length says. Line ends between messages are keep-alives (RFC 5626).
#pragma once

#include <cstddef>
#include <string>

namespace SoftAgent {

class CStreamFramer {
public:
    enum Result {
        kNeedMore,   // no whole message yet
        kMessage,    // message holds the next message
        kKeepalive,  // a keep-alive (CR LF CR LF ping or CR LF pong) was consumed
        kBroken,     // the stream cannot be framed any further: headers or body too large, no usable length
    };

    explicit CStreamFramer(size_t maxMessage) : m_nMax(maxMessage) {}

    void Append(const char* data, size_t size);
    // Takes the next item from what has been appended. After kBroken every call returns kBroken.
    Result Next(std::string& message);
    size_t Buffered() const { return m_buffer.size() - m_nStart; }
    // Drops what has been taken; with nothing left it keeps no storage at all, so a connection at rest holds no
    // buffer. The storage only ever grows to what it must hold, so with Compact before
    // each Append it stays within the most left buffered plus the largest Append.
    void Compact();
    // The storage held now beyond the framer's own record, in bytes.
    size_t Held() const;

private:
    std::string m_buffer;
    size_t m_nStart = 0;
    size_t m_nScanned = 0;  // bytes after m_nStart known not to end the headers
    size_t m_nTotal = 0;    // the size of the message at m_nStart once its headers are whole
    size_t m_nMax;
    bool m_bBroken = false;
};

}  // namespace SoftAgent
