// What vellhost prints of the calls missed while the machine slept: one line per caller,
//   missed: 2 calls from sip:bob@example.com "Bob", last 03:12
// the time local, with the date when it is not today's, and "missed: no calls" when there were none. Every text
// of a record came from a caller's From header: it is shown escaped.
#pragma once

#include "agent/remote/MissedCalls.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

// Unix seconds to the calendar time shown; false when the time cannot be shown.
using CCalendarTime = std::function<bool(int64_t when, std::tm& out)>;
bool LocalCalendarTime(int64_t when, std::tm& out);

std::vector<std::string> MissedCallLines(const std::vector<Remote::CMissedCall>& calls, int64_t now,
                                         const CCalendarTime& calendar = LocalCalendarTime);
