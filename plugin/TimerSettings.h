// The three numbers that tune the offload agent while the host sleeps, read from the machine-wide registry on
// every Register, forced into their bounds and defaulted.
#pragma once

#include "platform/Platform.h"

struct CTimerSettings {
    DWORD Expires;               // seconds, the REGISTER text's Expires value
    DWORD NatKeepaliveInterval;  // handed to the register generator unchanged
    DWORD RetransmitInterval;    // the REGISTER message's retransmit interval, unchanged
};

// Defaults and inclusive bounds, all unsigned.
constexpr DWORD kDefaultExpires = 3600;
constexpr DWORD kMinExpires = 180;
constexpr DWORD kMaxExpires = 7200;
constexpr DWORD kDefaultNatKeepaliveInterval = 30;
constexpr DWORD kMinNatKeepaliveInterval = 20;
constexpr DWORD kMaxNatKeepaliveInterval = 120;
constexpr DWORD kDefaultRetransmitInterval = 30;
constexpr DWORD kMinRetransmitInterval = 20;
constexpr DWORD kMaxRetransmitInterval = 1200;

// Where the values live, under HKEY_LOCAL_MACHINE, and their names.
extern const WCHAR kTimerSettingsKeyPath[];
extern const WCHAR kExpiresValueName[];
extern const WCHAR kNatKeepaliveValueName[];
extern const WCHAR kRetransmitValueName[];

// The registry operations the read needs: open the settings key for reading, read one REG_DWORD. The key is closed
// when the object goes. A seam, so that tests can show what the read does when the registry misbehaves.
class ITimerSettingsKey {
public:
    virtual ~ITimerSettingsKey() = default;
    // The system's error code; ERROR_SUCCESS when the key is open.
    virtual LONG Open() = 0;
    virtual LONG QueryDWORDValue(const WCHAR* name, DWORD& value) = 0;
};

// Never fails: every value that comes back lies within its bounds.
CTimerSettings ReadTimerSettings();
CTimerSettings ReadTimerSettings(ITimerSettingsKey& key);
