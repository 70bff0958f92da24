/*
 * Keeps the settings in the system registry itself, under one fixed key of HKEY_LOCAL_MACHINE.
 * That key is deleted on construction, before every write and on destruction, so a test never sees
 * values left by an earlier one.
 */
#include "tests/support/TestRegistry.h"

#include "platform/TraceSession.h"

namespace {

const wchar_t kKeyPath[] = L"SOFTWARE\\Varno\\Corvane\\VELL";

std::wstring Wide(const std::string& utf8)
{
    std::u16string text = Platform::Utf8ToUtf16(utf8);
    // wchar_t has 16 bits here, so each UTF-16 unit carries over unchanged, surrogate pairs
    // included.
    return std::wstring(text.begin(), text.end());
}

}  // namespace

CTestRegistry::CTestRegistry()
{
    RemoveKey();
}

CTestRegistry::~CTestRegistry()
{
    RemoveKey();
}

bool CTestRegistry::WriteKey(const std::vector<CTestRegistryValue>& values, std::string& error)
{
    RemoveKey();
    HKEY key = nullptr;
    LONG status = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKeyPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                    nullptr);
    if (status != ERROR_SUCCESS) {
        error = "RegCreateKeyExW returns " + std::to_string(status);
        return false;
    }
    for (const CTestRegistryValue& v : values) {
        std::wstring name = Wide(v.name);
        if (v.isText) {
            std::wstring text = Wide(v.text);
            // The size is in bytes and counts the terminating null: "30" takes 3 units, 6 bytes.
            status = ::RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                      static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
        } else {
            status = ::RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v.dword),
                                      sizeof(v.dword));
        }
        if (status != ERROR_SUCCESS) {
            error = "RegSetValueExW(" + v.name + ") returns " + std::to_string(status);
            // Leaves only the loop, so the key is still closed and status keeps the failure for
            // the return.
            break;
        }
    }
    ::RegCloseKey(key);
    return status == ERROR_SUCCESS;
}

void CTestRegistry::RemoveKey()
{
    ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, kKeyPath);
}
