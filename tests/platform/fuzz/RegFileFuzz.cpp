// Fuzzes the .reg settings parser with any file content.
//
// What must hold, besides no memory error and no exception: keys and value names come out folded; the rejected
// lines are never more than the lines there are; and what was read survives a round trip: written back as a
// REGEDIT4 file and parsed again, it gives the same keys and values with no line rejected.
#include "platform/RegFile.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

std::string Quote(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string Write(const Platform::CRegFile& file)
{
    std::string out = "REGEDIT4\r\n";
    for (const auto& key : file.keys) {
        out += "\r\n[" + key.first + "]\r\n";
        for (const auto& value : key.second) {
            out += value.first.empty() ? std::string("@") : Quote(value.first);
            out += "=";
            const Platform::CRegValue& v = value.second;
            if (v.type == 1) {
                out += Quote(v.text);
            } else if (v.type == 4) {
                char digits[16];
                std::snprintf(digits, sizeof(digits), "dword:%08x", static_cast<unsigned>(v.dword));
                out += digits;
            } else if (v.type == 3) {
                out += "hex:";
                for (size_t i = 0; i < v.bytes.size(); ++i) {
                    char digits[4];
                    std::snprintf(digits, sizeof(digits), "%02x", v.bytes[i]);
                    out += (i ? "," : "") + std::string(digits);
                }
            } else {
                std::abort();  // the parser hands out no other type
            }
            out += "\r\n";
        }
    }
    return out;
}

bool Same(const Platform::CRegValue& a, const Platform::CRegValue& b)
{
    if (a.type != b.type)
        return false;
    switch (a.type) {
    case 1:
        return a.text == b.text;
    case 4:
        return a.dword == b.dword;
    default:
        return a.bytes == b.bytes;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string content(reinterpret_cast<const char*>(data), size);
    Platform::CRegFile file = Platform::ParseRegFile(content);

    size_t lines = 1;
    for (char c : content)
        lines += c == '\n';
    Check(file.rejectedLines <= lines);

    for (const auto& key : file.keys) {
        Check(key.first == Platform::FoldRegName(key.first));
        for (const auto& value : key.second)
            Check(value.first == Platform::FoldRegName(value.first));
    }

    Platform::CRegFile again = Platform::ParseRegFile(Write(file));
    Check(again.rejectedLines == 0);
    Check(again.keys.size() == file.keys.size());
    for (const auto& key : file.keys) {
        auto it = again.keys.find(key.first);
        Check(it != again.keys.end());
        Check(it->second.size() == key.second.size());
        for (const auto& value : key.second) {
            auto v = it->second.find(value.first);
            Check(v != it->second.end());
            Check(Same(value.second, v->second));
        }
    }
    return 0;
}
