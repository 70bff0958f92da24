// The system's power events for `vellhost standby`: logind over D-Bus on Linux (StandbyPowerLinux.cpp), a hidden
// window receiving WM_POWERBROADCAST on Windows (StandbyPowerWin32.cpp).
#pragma once

#include "tools/vellhost/Standby.h"

#include <memory>
#include <string>

class CSystemPowerSource : public IPowerSource {
public:
    // Makes the next Wait return kStop; safe to call from a signal handler (Linux) or a console handler (Windows).
    virtual void Interrupt() = 0;
};

// Connected to the system's power events; null with the reason in error when they are not to be had.
std::unique_ptr<CSystemPowerSource> CreateSystemPowerSource(std::string& error);
