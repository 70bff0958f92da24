/*
 * Parses registry export text into a map of keys and their values. ParseRegFile walks the content
 * line by line, remembers the key opened by the last bracketed line, joins wrapped hex lines and
 * gives each value line to ParseValueLine, which tells string, dword and binary apart by how the
 * data starts. Names are folded before they are stored, so a lookup must fold its own with
 * FoldRegName.
 */
#include "platform/RegFile.h"

#include <cctype>

namespace Platform {
namespace {

// Carriage returns go too: lines are split at '\n' alone, so a CRLF file leaves one at the end of
// each line.
std::string Trim(const std::string& s)
{
    size_t b = 0;
    size_t e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r'))
        ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r'))
        --e;
    return s.substr(b, e - b);
}

// Reads a quoted string starting at s[pos] == '"'; pos ends after the closing quote.
bool ReadQuoted(const std::string& s, size_t& pos, std::string& out)
{
    if (pos >= s.size() || s[pos] != '"')
        return false;
    ++pos;
    out.clear();
    while (pos < s.size()) {
        char c = s[pos++];
        if (c == '"')
            return true;
        // A backslash makes the next character literal, whatever it is, so C:\\temp in the file
        // reads as C:\temp. A backslash with nothing after it fails.
        if (c == '\\') {
            if (pos >= s.size())
                return false;
            out.push_back(s[pos++]);
        } else {
            out.push_back(c);
        }
    }
    return false;
}

bool ParseHexDword(const std::string& digits, uint32_t& value)
{
    // Eight digits fill 32 bits exactly, so the shift below loses nothing: "0000001f" gives 31.
    // The result is written only on success.
    if (digits.empty() || digits.size() > 8)
        return false;
    uint32_t v = 0;
    for (char c : digits) {
        int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                            : -1;
        if (d < 0)
            return false;
        v = (v << 4) | static_cast<uint32_t>(d);
    }
    value = v;
    return true;
}

bool ParseHexBytes(const std::string& list, std::vector<uint8_t>& bytes)
{
    bytes.clear();
    std::string item;
    // Runs one step past the end and supplies a comma there, so that the last item is stored like
    // the others: "01,ff" gives 1 and 255. Empty items are skipped, so a trailing comma does no
    // harm.
    for (size_t i = 0; i <= list.size(); ++i) {
        char c = i < list.size() ? list[i] : ',';
        if (c == ',') {
            std::string t = Trim(item);
            item.clear();
            if (t.empty())
                continue;
            uint32_t v = 0;
            // An item of three or more digits is refused, not cut down to a byte.
            if (t.size() > 2 || !ParseHexDword(t, v))
                return false;
            bytes.push_back(static_cast<uint8_t>(v));
        } else {
            item.push_back(c);
        }
    }
    return true;
}

bool ParseValueLine(const std::string& line, std::string& name, CRegValue& value)
{
    size_t pos = 0;
    if (line[0] == '@') {
        // '@' marks the default value, which is stored under the empty name.
        name.clear();
        pos = 1;
    } else if (!ReadQuoted(line, pos, name)) {
        return false;
    }
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t'))
        ++pos;
    if (pos >= line.size() || line[pos] != '=')
        return false;
    std::string data = Trim(line.substr(pos + 1));
    if (!data.empty() && data[0] == '"') {
        size_t p = 0;
        // Only blanks may follow the closing quote.
        if (!ReadQuoted(data, p, value.text) || Trim(data.substr(p)).size() != 0)
            return false;
        value.type = 1;  // REG_SZ
        return true;
    }
    // The folded copy serves the prefix tests; folding keeps the length, so the same offsets hold
    // in data.
    std::string lower = FoldRegName(data);
    if (lower.rfind("dword:", 0) == 0) {
        value.type = 4;  // REG_DWORD
        return ParseHexDword(Trim(data.substr(6)), value.dword);
    }
    // The colon must follow at once: a typed form such as "hex(2):" matches nothing here and the
    // line is rejected.
    if (lower.rfind("hex:", 0) == 0) {
        value.type = 3;  // REG_BINARY
        return ParseHexBytes(data.substr(4), value.bytes);
    }
    return false;
}

// A binary value that regedit wrapped: its data starts with "hex" and the line ends in a backslash, the list going
// on in the next line.
bool ContinuesHexValue(const std::string& line)
{
    if (line.empty() || line.back() != '\\')
        return false;
    size_t pos = 0;
    std::string name;
    if (line[0] == '@')
        pos = 1;
    else if (!ReadQuoted(line, pos, name))
        return false;
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t'))
        ++pos;
    if (pos >= line.size() || line[pos] != '=')
        return false;
    ++pos;
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t'))
        ++pos;
    // Compares three letters without the colon, so a wrapped "hex(7):" value is joined as well and
    // then counted as one rejected line, not one for each piece.
    return FoldRegName(line.substr(pos, 3)) == "hex";
}

}  // namespace

std::string FoldRegName(const std::string& name)
{
    std::string out = name;
    // Only A to Z change, whatever the locale, so the bytes of UTF-8 characters stay as they are.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

CRegFile ParseRegFile(const std::string& content)
{
    CRegFile file;
    std::map<std::string, CRegValue>* current = nullptr;
    size_t start = 0;
    bool first = true;
    // The last line needs no '\n': end is then the content's size and start moves one past it,
    // which ends the loop.
    while (start <= content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos)
            end = content.size();
        std::string line = Trim(content.substr(start, end - start));
        start = end + 1;
        if (first) {
            first = false;
            // A byte-order mark may precede the header line.
            if (line.rfind("\xEF\xBB\xBF", 0) == 0)
                line = line.substr(3);
            // The header is optional: a first line that is something else is parsed like the rest.
            if (line == "REGEDIT4" || line.rfind("Windows Registry Editor", 0) == 0)
                continue;
        }
        if (line.empty() || line[0] == ';')
            continue;
        if (line[0] == '[') {
            if (line.back() != ']' || line.size() < 3 || line[1] == '-') {
                // With no current key, the values under a refused or deleting "[-" section are
                // rejected too, instead of landing in the key before it.
                current = nullptr;
                ++file.rejectedLines;
                continue;
            }
            // A section that appears twice opens the same map, so its values are merged and a
            // later one replaces an earlier one of the same name.
            current = &file.keys[FoldRegName(line.substr(1, line.size() - 2))];
            continue;
        }
        // The joined line is tested again, so a value may wrap many times: "hex:01,\" followed by
        // "  02" becomes "hex:01,02".
        while (ContinuesHexValue(line) && start <= content.size()) {
            size_t next = content.find('\n', start);
            if (next == std::string::npos)
                next = content.size();
            line.pop_back();
            line += Trim(content.substr(start, next - start));
            start = next + 1;
        }
        std::string name;
        CRegValue value;
        if (!current || !ParseValueLine(line, name, value)) {
            ++file.rejectedLines;
            continue;
        }
        (*current)[FoldRegName(name)] = value;
    }
    return file;
}

}  // namespace Platform
