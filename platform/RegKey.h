// Owns one open registry key.
#pragma once

#include "platform/Platform.h"

class CRegKey {
public:
    CRegKey() = default;
    CRegKey(const CRegKey&) = delete;
    CRegKey& operator=(const CRegKey&) = delete;
    ~CRegKey() { Close(); }

    // Returns the system's error code (ERROR_SUCCESS when the key is open).
    LONG Open(HKEY parent, const WCHAR* path, REGSAM access)
    {
        Close();
        HKEY key = nullptr;
        LONG status = ::RegOpenKeyExW(parent, path, 0, access, &key);
        if (status == ERROR_SUCCESS)
            m_hKey = key;
        return status;
    }
    // Reads a REG_DWORD; anything else, or a missing value, is a failure and leaves value alone.
    LONG QueryDWORDValue(const WCHAR* name, DWORD& value)
    {
        DWORD type = 0;
        DWORD data = 0;
        DWORD size = sizeof(data);
        LONG status = ::RegQueryValueExW(m_hKey, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
        if (status != ERROR_SUCCESS)
            return status;
        if (type != REG_DWORD || size != sizeof(data))
            return ERROR_INVALID_PARAMETER;
        value = data;
        return ERROR_SUCCESS;
    }
    void Close()
    {
        if (m_hKey)
            ::RegCloseKey(m_hKey);
        m_hKey = nullptr;
    }
    // The verb every owner shares for "give it back now".
    void Reset() { Close(); }
    HKEY Get() const { return m_hKey; }

private:
    HKEY m_hKey = nullptr;
};
