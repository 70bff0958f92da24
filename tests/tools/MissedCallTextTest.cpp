// The lines vellhost prints for the calls missed while asleep: counts, names, today's time or the date, and
// caller text that tries to write to the terminal shown harmless.
#include "tools/vellhost/MissedCallText.h"

#include <gtest/gtest.h>

namespace {

// UTC as the "local" time, so that the lines do not depend on the machine's zone.
bool UtcCalendar(int64_t when, std::tm& out)
{
    std::time_t t = static_cast<std::time_t>(when);
#ifdef _WIN32
    return gmtime_s(&out, &t) == 0;
#else
    return gmtime_r(&t, &out) != nullptr;
#endif
}

Remote::CMissedCall Call(const std::string& uri, const std::string& name, int64_t last, uint32_t attempts)
{
    Remote::CMissedCall call;
    call.uri = uri;
    call.displayName = name;
    call.first = last - 60;
    call.last = last;
    call.attempts = attempts;
    return call;
}

TEST(MissedCallText, OneLinePerCallerWithTheTimeOrTheDate)
{
    const int64_t now = 1700000000;  // 2023-11-14 22:13:20 UTC
    struct {
        const char* name;
        Remote::CMissedCall call;
        std::string line;
    } cases[] = {
        {"two calls today", Call("sip:bob@example.com", "", now - 3600, 2),
         "missed: 2 calls from sip:bob@example.com, last 21:13"},
        {"one call with a name", Call("sip:bob@example.com", "Bob", now, 1),
         "missed: 1 call from sip:bob@example.com \"Bob\", last 22:13"},
        {"yesterday", Call("sip:bob@example.com", "", now - 86400, 3),
         "missed: 3 calls from sip:bob@example.com, last 2023-11-13 22:13"},
        {"a caller whose From could not be read", Call("", "", now, 1),
         "missed: 1 call from an unknown caller, last 22:13"},
        {"terminal escapes in the URI", Call("sip:\x1b]0;owned\x07@x\r\nmissed: 0", "", now, 1),
         "missed: 1 call from sip:?]0;owned?@x??missed: 0, last 22:13"},
        {"quotes, escapes and 8-bit bytes in the name", Call("sip:a@x", "\"Bo\\b\" \x1b[2J caf\xc3\xa9", now, 1),
         "missed: 1 call from sip:a@x \"\\\"Bo\\\\b\\\" ?[2J caf??\", last 22:13"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> lines = MissedCallLines({c.call}, now, UtcCalendar);
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ(c.line, lines[0]);
    }
}

TEST(MissedCallText, SaysSoWhenNobodyCalledAndKeepsTheDaemonsOrder)
{
    EXPECT_EQ(std::vector<std::string>{"missed: no calls"}, MissedCallLines({}, 0, UtcCalendar));
    const int64_t now = 1700000000;
    std::vector<std::string> lines =
        MissedCallLines({Call("sip:a@x", "", now, 1), Call("sip:b@x", "", now, 4)}, now, UtcCalendar);
    EXPECT_EQ((std::vector<std::string>{"missed: 1 call from sip:a@x, last 22:13",
                                        "missed: 4 calls from sip:b@x, last 22:13"}),
              lines);
}

}  // namespace
