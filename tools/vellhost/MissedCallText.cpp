/*
 * Turns missed-call records into output lines, in the order the records are given. Texts from a
 * record go through Printable before anything else. The call's time and the current time both pass
 * through the given calendar function, so that function decides the time zone and which day is
 * today.
 */
#include "tools/vellhost/MissedCallText.h"

#include "tools/vellhost/Printable.h"

#include <cstdio>

bool LocalCalendarTime(int64_t when, std::tm& out)
{
    std::time_t t = static_cast<std::time_t>(when);
#ifdef _WIN32
    // The Windows function takes the result first and returns zero on success; the POSIX one takes
    // the time first and returns null on failure.
    return localtime_s(&out, &t) == 0;
#else
    return localtime_r(&t, &out) != nullptr;
#endif
}

namespace {

std::string TimeText(int64_t when, int64_t now, const CCalendarTime& calendar)
{
    std::tm at{}, today{};
    if (!calendar(when, at) || !calendar(now, today))
        return "at an unknown time";
    char text[64];
    // tm_yday repeats from year to year, so the year must match too. A call at 23:50 on 4 March
    // 2024, shown on 5 March, compares day 63 with 64 and gets the dated form.
    if (at.tm_year == today.tm_year && at.tm_yday == today.tm_yday)
        std::snprintf(text, sizeof text, "%02d:%02d", at.tm_hour, at.tm_min);
    else
        std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", at.tm_year + 1900, at.tm_mon + 1, at.tm_mday,
                      at.tm_hour, at.tm_min);
    return text;
}

// A display name in quotes: its own quotes and backslashes escaped, so that the quotes shown are ours.
std::string Quoted(const std::string& name)
{
    std::string out = "\"";
    for (char c : Printable(name)) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

std::vector<std::string> MissedCallLines(const std::vector<Remote::CMissedCall>& calls, int64_t now,
                                         const CCalendarTime& calendar)
{
    std::vector<std::string> lines;
    if (calls.empty()) {
        lines.push_back("missed: no calls");
        return lines;
    }
    for (const Remote::CMissedCall& call : calls) {
        std::string caller = call.uri.empty() ? "an unknown caller" : Printable(call.uri);
        if (!call.displayName.empty())
            caller += " " + Quoted(call.displayName);
        std::string count = std::to_string(call.attempts) + (call.attempts == 1 ? " call" : " calls");
        lines.push_back("missed: " + count + " from " + caller + ", last " + TimeText(call.last, now, calendar));
    }
    return lines;
}
