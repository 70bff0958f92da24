#include "agent/soft/StreamFramer.h"

#include "agent/soft/SipSyntax.h"

#include <cstring>

namespace SoftAgent {
namespace {

// The Content-Length of the header block, -1 when it is absent, -2 when it is unusable (not a number, given twice
// with different values).
long long ContentLength(const char* headers, size_t size)
{
    long long found = -1;
    size_t pos = 0;
    while (pos < size) {
        const char* eol = static_cast<const char*>(std::memchr(headers + pos, '\n', size - pos));
        size_t end = eol ? static_cast<size_t>(eol - headers) : size;
        const char* line = headers + pos;
        size_t length = end - pos;
        if (HeaderNameIs(line, length, "content-length") || HeaderNameIs(line, length, "l")) {
            const char* p = static_cast<const char*>(std::memchr(line, ':', length)) + 1;
            const char* stop = line + length;
            while (p < stop && (*p == ' ' || *p == '\t'))
                ++p;
            const char* digits = p;
            while (p < stop && IsDigit(static_cast<unsigned char>(*p)))
                ++p;
            // Nine digits at most: a body under a gigabyte, which the framer's own limit refuses long before.
            uint32_t value = 0;
            size_t digitCount = static_cast<size_t>(p - digits);
            if (digitCount > 9 || !ParseNumber(digits, digitCount, value))
                return -2;
            while (p < stop && (*p == ' ' || *p == '\t' || *p == '\r'))
                ++p;
            if (p != stop || (found >= 0 && found != value))
                return -2;
            found = value;
        }
        pos = end + 1;
    }
    return found;
}

}  // namespace

void CStreamFramer::Append(const char* data, size_t size)
{
    if (m_bBroken)
        return;
    if (m_nStart > 0 && m_nStart == m_buffer.size()) {
        m_buffer.clear();
        m_nStart = 0;
    } else if (m_nStart > 65536) {
        m_buffer.erase(0, m_nStart);
        m_nStart = 0;
    }
    // Grown to what it must hold and no more, so that what a connection holds stays within a read and a message.
    size_t need = m_buffer.size() + size;
    if (need > m_buffer.capacity()) {
        std::string bigger;
        bigger.reserve(need);
        bigger.assign(m_buffer);
        m_buffer.swap(bigger);
    }
    m_buffer.append(data, size);
}

size_t CStreamFramer::Held() const
{
    // A short string lives in the record itself.
    static const size_t kInRecord = std::string().capacity();
    return m_buffer.capacity() > kInRecord ? m_buffer.capacity() + 1 : 0;
}

void CStreamFramer::Compact()
{
    if (m_nStart == m_buffer.size()) {
        std::string().swap(m_buffer);
        m_nStart = 0;
        return;
    }
    if (m_nStart > 0) {
        m_buffer.erase(0, m_nStart);
        m_nStart = 0;
    }
}

CStreamFramer::Result CStreamFramer::Next(std::string& message)
{
    if (m_bBroken)
        return kBroken;
    // Line ends before a message are keep-alives: a ping is CR LF CR LF, its pong a single CR LF.
    size_t p = m_nStart;
    while (p < m_buffer.size() && (m_buffer[p] == '\r' || m_buffer[p] == '\n'))
        ++p;
    if (p > m_nStart) {
        size_t crlfs = p - m_nStart;
        // A lone CR may be the first half of a CR LF that is still on its way.
        if (p == m_buffer.size() && m_buffer[p - 1] == '\r' && crlfs == 1)
            return kNeedMore;
        m_nStart = p;
        m_nScanned = 0;
        return kKeepalive;
    }
    const char* begin = m_buffer.data() + m_nStart;
    size_t available = m_buffer.size() - m_nStart;
    if (m_nTotal == 0) {
        // Bytes already looked at are not looked at again: a message that comes a byte at a time costs its length,
        // not its length squared.
        size_t headerEnd = std::string::npos;  // offset of the body
        for (size_t i = m_nScanned; i + 1 < available; ++i) {
            if (begin[i] != '\n')
                continue;
            if (begin[i + 1] == '\n') {
                headerEnd = i + 2;
                break;
            }
            if (begin[i + 1] == '\r' && i + 2 < available && begin[i + 2] == '\n') {
                headerEnd = i + 3;
                break;
            }
        }
        if (headerEnd == std::string::npos) {
            // The last two bytes may start the empty line.
            m_nScanned = available > 2 ? available - 2 : 0;
            if (available > m_nMax)
                m_bBroken = true;
            return m_bBroken ? kBroken : kNeedMore;
        }
        if (headerEnd > m_nMax) {
            m_bBroken = true;
            return kBroken;
        }
        long long length = ContentLength(begin, headerEnd);
        // A stream message must state its length: without it the next message cannot be found.
        if (length < 0 || static_cast<unsigned long long>(length) > m_nMax - headerEnd) {
            m_bBroken = true;
            return kBroken;
        }
        m_nTotal = headerEnd + static_cast<size_t>(length);
    }
    if (available < m_nTotal)
        return kNeedMore;
    message.assign(begin, m_nTotal);
    m_nStart += m_nTotal;
    m_nTotal = 0;
    m_nScanned = 0;
    return kMessage;
}

}  // namespace SoftAgent
