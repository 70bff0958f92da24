// A REGEDIT4 registry export, parsed: what the Linux build reads its settings from, in the format that
// regedit imports on Windows, so that one file serves both.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Platform {

struct CRegValue {
    uint32_t type = 0;  // REG_SZ, REG_DWORD or REG_BINARY
    uint32_t dword = 0;
    std::string text;  // REG_SZ, UTF-8
    std::vector<uint8_t> bytes;
};

// Keys by their full path ("HKEY_LOCAL_MACHINE\SOFTWARE\..."), compared without regard to ASCII case; value names
// likewise. The default value has the empty name.
struct CRegFile {
    std::map<std::string, std::map<std::string, CRegValue>> keys;
    unsigned rejectedLines = 0;
};

// Parses the text of a file. Lines it cannot read are counted and skipped; it never fails as a whole.
CRegFile ParseRegFile(const std::string& content);

// Lower-cases ASCII letters, the form keys and names are stored in.
std::string FoldRegName(const std::string& name);

// Environment variable naming the file that the Linux build's registry reads.
constexpr const char* kRegistryFileVariable = "VELL_REGISTRY_FILE";

}  // namespace Platform
