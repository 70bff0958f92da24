/*
 * Reads three timer values from the registry and gives back a set in which each is either within
 * its bounds or its default. The settings start as the defaults, each read may overwrite one
 * field, and the bounds check then covers all three however the reads went. A key that does not
 * open therefore reaches the caller as default values, not as an error. The overload taking a key
 * interface holds this logic; the other only supplies the real registry key.
 */
#include "plugin/TimerSettings.h"

#include "platform/RegKey.h"
#include "trace/Trace.h"

const WCHAR kTimerSettingsKeyPath[] = OLESTR("SOFTWARE\\Varno\\Corvane\\VELL");
const WCHAR kExpiresValueName[] = OLESTR("Expire_Header_Value");
const WCHAR kNatKeepaliveValueName[] = OLESTR("NAT_Keepalive_Interval");
const WCHAR kRetransmitValueName[] = OLESTR("Register_Retransmit_Interval");

namespace {

class CRegistryTimerSettingsKey : public ITimerSettingsKey {
public:
    // KEY_READ is enough, since the values are only queried.
    LONG Open() override { return m_key.Open(HKEY_LOCAL_MACHINE, kTimerSettingsKeyPath, KEY_READ); }
    LONG QueryDWORDValue(const WCHAR* name, DWORD& value) override { return m_key.QueryDWORDValue(name, value); }

private:
    CRegKey m_key;
};

// The traces print the values through "%d", as signed numbers.
int Signed(DWORD value)
{
    return static_cast<int>(value);
}

// A read whose result is not examined: a missing or unreadable value leaves the field as it was, and the line is
// written all the same. Whatever the read or its line throws stays inside, so that the next value is still read.
void ReadOne(ITimerSettingsKey& key, const WCHAR* name, DWORD& field, const OLECHAR* foundFormat,
             const OLECHAR* throwsFormat)
{
    try {
        key.QueryDWORDValue(name, field);
        // A query that fails without throwing also gets here, so a "Found" line may be showing the
        // default.
        TraceMessage(TRACE_LEVEL_INFORMATION, foundFormat, Signed(field));
    } catch (...) {
        TraceMessage(TRACE_LEVEL_INFORMATION, throwsFormat, Signed(field));
    }
}

// Both ends count as valid. The comparison is unsigned while the trace is signed: 0xFFFFFFFF is
// compared as 4294967295 but printed as -1. The fallback is stored without a check of its own.
void Bound(DWORD& field, DWORD low, DWORD high, DWORD fallback, const OLECHAR* format)
{
    if (field >= low && field <= high)
        return;
    TraceMessage(TRACE_LEVEL_WARNING, format, Signed(field), Signed(fallback));
    field = fallback;
}

}  // namespace

CTimerSettings ReadTimerSettings()
{
    CRegistryTimerSettingsKey key;
    return ReadTimerSettings(key);
}

CTimerSettings ReadTimerSettings(ITimerSettingsKey& key)
{
    // The defaults must be in place before the key is opened, because a failed open or read leaves
    // the fields untouched.
    CTimerSettings settings{kDefaultExpires, kDefaultNatKeepaliveInterval, kDefaultRetransmitInterval};
    try {
        LONG status = key.Open();
        if (status != ERROR_SUCCESS) {
            TraceMessage(TRACE_LEVEL_INFORMATION, OLESTR("RegKey.Open() returns 0x%x"), Signed(status));
        } else {
            TraceMessage(TRACE_LEVEL_INFORMATION, OLESTR("Found Registry Key"));
            ReadOne(key, kExpiresValueName, settings.Expires, OLESTR("Found Expire Timer %d"),
                    OLESTR("Expire Timer Throws - defaulting %d"));
            ReadOne(key, kNatKeepaliveValueName, settings.NatKeepaliveInterval, OLESTR("Found NAT Timer %d"),
                    OLESTR("NAT Timer Throws - defaulting %d"));
            ReadOne(key, kRetransmitValueName, settings.RetransmitInterval,
                    OLESTR("Found Registry Retransmit Timer %d"),
                    OLESTR("Registry Retransmit Timer Throws - defaulting %d"));
        }
    } catch (...) {
        // A throw from Open lands here with the defaults still in place, and the bounds check
        // below still runs.
        TraceMessage(TRACE_LEVEL_INFORMATION, OLESTR("Registry Open Throws"));
    }

    // Kept outside the try block so that it runs on every path, and ahead of the closing traces so
    // that they show the values returned.
    Bound(settings.Expires, kMinExpires, kMaxExpires, kDefaultExpires,
          OLESTR("Expire Registry is out of bounds %d: Resetting to default %d"));
    Bound(settings.NatKeepaliveInterval, kMinNatKeepaliveInterval, kMaxNatKeepaliveInterval,
          kDefaultNatKeepaliveInterval, OLESTR("NAT Registry is out of bounds %d: Resetting to default %d"));
    Bound(settings.RetransmitInterval, kMinRetransmitInterval, kMaxRetransmitInterval, kDefaultRetransmitInterval,
          OLESTR("Retransmit Registry is out of bounds %d: Resetting to default %d"));

    TraceMessage(TRACE_LEVEL_INFORMATION, OLESTR("Expire Timer set to %d"), Signed(settings.Expires));
    TraceMessage(TRACE_LEVEL_INFORMATION, OLESTR("NAT Timer set to %d"), Signed(settings.NatKeepaliveInterval));
    TraceMessage(TRACE_LEVEL_INFORMATION, OLESTR("Retransmit Timer set to %d"),
                 Signed(settings.RetransmitInterval));
    return settings;
}
