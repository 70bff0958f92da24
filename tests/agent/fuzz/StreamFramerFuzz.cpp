// Any byte stream, cut into chunks by its first bytes, through the TCP framer; every message it yields must end
// within what was appended and be followed by the rest. With the first byte's top bit set, the framer is compacted
// after each chunk as a connection does, and must then hold no more than a message and a chunk.
#include "agent/soft/StreamFramer.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    size_t chunk = 1 + data[0] % 64;
    bool compact = (data[0] & 0x80) != 0;
    SoftAgent::CStreamFramer framer(2048);
    std::string consumed;
    size_t appended = 0;
    for (size_t pos = 1; pos < size; pos += chunk) {
        size_t n = std::min(chunk, size - pos);
        framer.Append(reinterpret_cast<const char*>(data) + pos, n);
        if (compact && framer.Held() > 2048 + 64 + 1)
            __builtin_trap();
        appended += n;
        std::string item;
        for (int guard = 0; guard < 10000; ++guard) {
            SoftAgent::CStreamFramer::Result r = framer.Next(item);
            if (r == SoftAgent::CStreamFramer::kNeedMore || r == SoftAgent::CStreamFramer::kBroken)
                break;
            if (r == SoftAgent::CStreamFramer::kMessage) {
                if (item.empty() || item.size() > 2048)
                    __builtin_trap();
                consumed += item;
            }
        }
        if (consumed.size() > appended)
            __builtin_trap();
        if (compact) {
            framer.Compact();
            if (framer.Buffered() == 0 && framer.Held() != 0)
                __builtin_trap();
        }
    }
    return 0;
}
