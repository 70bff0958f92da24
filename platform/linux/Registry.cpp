/*
 * Answers registry reads from a text file named by an environment variable. Opening a key parses
 * the file, finds the key by its folded full path and copies its values into a new HKEY__; queries
 * then work on that copy until RegCloseKey deletes it. The predefined roots are mere numbers, good
 * only as a starting point for an open.
 */
#include "platform/Platform.h"
#include "platform/RegFile.h"
#include "platform/TraceSession.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

// A snapshot of one key's values: an edit to the file shows only after the key is opened again.
struct HKEY__ {
    std::map<std::string, Platform::CRegValue> values;
};

namespace {

// Null means the handle is no predefined root. Open demands a root, while query and close refuse
// one, since it points at no object.
const char* RootName(HKEY key)
{
    if (key == HKEY_LOCAL_MACHINE)
        return "HKEY_LOCAL_MACHINE";
    if (key == HKEY_CURRENT_USER)
        return "HKEY_CURRENT_USER";
    if (key == HKEY_CLASSES_ROOT)
        return "HKEY_CLASSES_ROOT";
    return nullptr;
}

std::u16string Wide(const WCHAR* s)
{
    return s ? std::u16string(s) : std::u16string();
}

}  // namespace

extern "C" {

// The file is read afresh on every open: nothing is cached, as with the real registry.
LONG RegOpenKeyExW(HKEY key, const WCHAR* subKey, DWORD, REGSAM, HKEY* result)
{
    if (!result)
        return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    const char* root = RootName(key);
    // A key opened earlier is refused as a parent too, so callers must give the whole path below a
    // root.
    if (!root)
        return ERROR_INVALID_HANDLE;
    const char* path = std::getenv(Platform::kRegistryFileVariable);
    if (!path || !*path)
        return ERROR_FILE_NOT_FOUND;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return ERROR_FILE_NOT_FOUND;
    std::ostringstream content;
    content << in.rdbuf();
    Platform::CRegFile file = Platform::ParseRegFile(content.str());
    std::string full = std::string(root) + "\\" + Platform::Utf16ToUtf8(Wide(subKey));
    auto found = file.keys.find(Platform::FoldRegName(full));
    if (found == file.keys.end())
        return ERROR_FILE_NOT_FOUND;
    HKEY opened = new (std::nothrow) HKEY__;
    if (!opened)
        return ERROR_NOT_ENOUGH_MEMORY;
    // Copied because the parsed file is gone when this call returns.
    opened->values = found->second;
    *result = opened;
    return ERROR_SUCCESS;
}

LONG RegQueryValueExW(HKEY key, const WCHAR* valueName, DWORD*, DWORD* type, BYTE* data, DWORD* dataSize)
{
    if (!key || RootName(key))
        return ERROR_INVALID_HANDLE;
    // The name is folded as the path is on opening, and a null name is looked up as the empty one.
    auto found = key->values.find(Platform::FoldRegName(Platform::Utf16ToUtf8(Wide(valueName))));
    if (found == key->values.end())
        return ERROR_FILE_NOT_FOUND;
    const Platform::CRegValue& value = found->second;
    // Declared out here because source may point into it until the copy at the end.
    std::u16string wideText;
    const void* source = nullptr;
    DWORD size = 0;
    if (value.type == REG_DWORD) {
        source = &value.dword;
        size = sizeof(value.dword);
    } else if (value.type == REG_SZ) {
        wideText = Platform::Utf8ToUtf16(value.text);
        source = wideText.c_str();
        // Sizes are in bytes and include the NUL: the text "5060" needs 10.
        size = static_cast<DWORD>((wideText.size() + 1) * sizeof(WCHAR));
    } else {
        source = value.bytes.data();
        size = static_cast<DWORD>(value.bytes.size());
    }
    // Written before the size checks, so the caller learns the type even with ERROR_MORE_DATA.
    if (type)
        *type = value.type;
    if (!dataSize)
        return data ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
    // Nothing is copied in part: the caller gets the needed size and can retry with a larger
    // buffer.
    if (data && *dataSize < size) {
        *dataSize = size;
        return ERROR_MORE_DATA;
    }
    if (data)
        std::memcpy(data, source, size);
    *dataSize = size;
    return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key)
{
    if (!key || RootName(key))
        return ERROR_INVALID_HANDLE;
    delete key;
    return ERROR_SUCCESS;
}

}  // extern "C"
