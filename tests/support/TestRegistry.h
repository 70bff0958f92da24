// Puts the timer settings where this build's registry reads them (the system registry on win32, a REGEDIT4 file
// named by VELL_REGISTRY_FILE on Linux) and takes them away again, so that one test file serves both builds.
#pragma once

#include "platform/Platform.h"

#include <string>
#include <vector>

struct CTestRegistryValue {
    std::string name;
    bool isText = false;  // REG_SZ rather than REG_DWORD
    DWORD dword = 0;
    std::string text;
};

inline CTestRegistryValue DwordValue(const std::string& name, DWORD value)
{
    return CTestRegistryValue{name, false, value, std::string()};
}

inline CTestRegistryValue TextValue(const std::string& name, const std::string& text)
{
    return CTestRegistryValue{name, true, 0, text};
}

// The settings key exists only between WriteKey and RemoveKey (or the end of the object). One at a time.
class CTestRegistry {
public:
    CTestRegistry();
    ~CTestRegistry();
    CTestRegistry(const CTestRegistry&) = delete;
    CTestRegistry& operator=(const CTestRegistry&) = delete;

    // Replaces the key with one holding exactly these values; false with a reason when that cannot be done.
    bool WriteKey(const std::vector<CTestRegistryValue>& values, std::string& error);
    void RemoveKey();

private:
    std::string m_path;      // Linux: the file
    std::string m_previous;  // Linux: the variable's value before
    bool m_bHadPrevious = false;
};
