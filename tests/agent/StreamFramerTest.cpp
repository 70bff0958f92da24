// Cutting a TCP stream into SIP messages, including the hostile shapes a peer may send.
#include "agent/soft/StreamFramer.h"

#include <gtest/gtest.h>

using namespace SoftAgent;

namespace {

// The compact header name "l" carries the length here and the body is exactly its five bytes, so
// the cut depends on knowing the short form and on taking the body along with the headers.
const std::string kFirst = "OPTIONS sip:a SIP/2.0\r\nl: 5\r\n\r\nhello";
const std::string kSecond = "INVITE sip:a SIP/2.0\r\nContent-Length: 0\r\n\r\n";

TEST(StreamFramer, CutsMessagesAndKeepalivesWhateverTheChunks)
{
    // Three line ends stand outside the messages, two in front and one between. The whole stream
    // is 4 + 36 + 2 + 43 = 85 bytes.
    std::string stream = "\r\n\r\n" + kFirst + "\r\n" + kSecond;
    // Compacted after each chunk, as a connection does, the framer holds at most a message and a chunk, and
    // nothing once it is all taken.
    for (bool compact : {false, true}) {
        // With chunks of 7 the last one begins at byte 84, so the final "\n" of the second message
        // arrives alone.
        for (size_t chunk : {stream.size(), size_t(1), size_t(7)}) {
            SCOPED_TRACE(std::to_string(chunk) + (compact ? " compacted" : ""));
            CStreamFramer framer(1024);
            std::vector<std::string> messages;
            unsigned keepalives = 0;
            for (size_t pos = 0; pos < stream.size(); pos += chunk) {
                framer.Append(stream.data() + pos, std::min(chunk, stream.size() - pos));
                if (compact) {
                    // Checked straight after Append, before anything is taken, because that is
                    // when the framer holds the most in each round.
                    EXPECT_LE(framer.Held(), 1024 + chunk + 1);
                }
                std::string item;
                // One chunk may complete several items, so the framer is drained until it asks for
                // more. With the whole stream as one chunk, everything comes out in this single
                // round.
                for (;;) {
                    CStreamFramer::Result r = framer.Next(item);
                    // This also ends the loop: a broken framer stays broken, and its result would
                    // otherwise be counted as a keep-alive without end.
                    ASSERT_NE(CStreamFramer::kBroken, r);
                    if (r == CStreamFramer::kNeedMore)
                        break;
                    if (r == CStreamFramer::kMessage)
                        messages.push_back(item);
                    else
                        ++keepalives;
                }
                if (compact)
                    framer.Compact();
            }
            ASSERT_EQ(2u, messages.size());
            EXPECT_EQ(kFirst, messages[0]);
            EXPECT_EQ(kSecond, messages[1]);
            // A lower bound, since the two leading line ends may be reported as one keep-alive or
            // as two.
            EXPECT_GE(keepalives, 2u);
            EXPECT_EQ(0u, framer.Buffered());
            if (compact) {
                EXPECT_EQ(0u, framer.Held());
            }
        }
    }
}

struct CBrokenCase {
    const char* name;
    std::string bytes;
};

TEST(StreamFramer, GivesUpOnStreamsItCannotFrame)
{
    // The limit below is 1000 for headers and body together: in BodyOverLimit the body of 990
    // would fit, but the 45 bytes of headers bring the message to 1035. HeadersOverLimit never
    // reaches a blank line.
    const CBrokenCase cases[] = {
        {"NoLength", "INVITE sip:a SIP/2.0\r\nVia: x\r\n\r\n"},
        {"LengthNotANumber", "INVITE sip:a SIP/2.0\r\nContent-Length: 1x\r\n\r\n"},
        {"TwoLengths", "INVITE sip:a SIP/2.0\r\nContent-Length: 1\r\nl: 2\r\n\r\n"},
        {"HugeLength", "INVITE sip:a SIP/2.0\r\nContent-Length: 99999999999\r\n\r\n"},
        {"BodyOverLimit", "INVITE sip:a SIP/2.0\r\nContent-Length: 990\r\n\r\n"},
        {"HeadersOverLimit", "INVITE sip:a SIP/2.0\r\n" + std::string(2000, 'X')},
    };
    for (const CBrokenCase& c : cases) {
        SCOPED_TRACE(c.name);
        CStreamFramer framer(1000);
        framer.Append(c.bytes.data(), c.bytes.size());
        std::string item;
        EXPECT_EQ(CStreamFramer::kBroken, framer.Next(item));
        // Once the boundary is lost, later bytes cannot be trusted to start a message, so even a
        // well-formed one must not bring the framer back.
        framer.Append(kSecond.data(), kSecond.size());
        EXPECT_EQ(CStreamFramer::kBroken, framer.Next(item));
    }
}

TEST(StreamFramer, WaitsForTheRestOfALineEnd)
{
    CStreamFramer framer(1000);
    std::string item;
    // A lone "\r" may be the first half of a keep-alive, so it has to be kept, neither reported
    // nor treated as an error.
    framer.Append("\r", 1);
    EXPECT_EQ(CStreamFramer::kNeedMore, framer.Next(item));
    framer.Append("\n", 1);
    EXPECT_EQ(CStreamFramer::kKeepalive, framer.Next(item));
    // The completed line end is reported once and then gone.
    EXPECT_EQ(CStreamFramer::kNeedMore, framer.Next(item));
}

}  // namespace
