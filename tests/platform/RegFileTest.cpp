// The .reg file parser that the Linux build's registry reads (the registry over such a file: linux/).
#include "platform/RegFile.h"

#include "platform/RegKey.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using Platform::CRegFile;
using Platform::CRegValue;

namespace {

// Feeds whole .reg texts to ParseRegFile and compares the result with a table of expected values
// and a count of rejected lines. The parser returns a map from key path to a map from name to
// value, both folded to lower case, so the expected paths and names are written that way. A bad
// line does not end the parse: it is counted, and reading goes on with the next. The total number
// of values is compared too, which catches values that should not have been kept.
const char kVellKey[] = "hkey_local_machine\\software\\varno\\corvane\\vell";

struct Expected {
    std::string key;
    // The key's default value, written as @ in the file, has the empty name.
    std::string name;  // folded
    // Decides which one of the three fields below is compared.
    uint32_t type;
    uint32_t dword;
    std::string text;
    std::vector<uint8_t> bytes;
};

Expected Dword(const std::string& key, const std::string& name, uint32_t v)
{
    return Expected{key, name, REG_DWORD, v, "", {}};
}
Expected Text(const std::string& key, const std::string& name, const std::string& t)
{
    return Expected{key, name, REG_SZ, 0, t, {}};
}
Expected Bytes(const std::string& key, const std::string& name, std::vector<uint8_t> b)
{
    return Expected{key, name, REG_BINARY, 0, "", b};
}

struct ParseCase {
    const char* name;
    std::string content;
    // Looked up by key and name, so their order is free. A name set twice appears once with its
    // last value: dword:5 and then dword:6 leaves 6.
    std::vector<Expected> values;
    // In the "bad lines" row the orphan before any section counts 1, the eight unreadable values
    // or lines up to "NoValue" bring it to 9, and the unclosed, deleting and empty section lines
    // add 3. The values after the unclosed and the deleting section add 2, because a bad section
    // line leaves no current key. That makes 14.
    unsigned rejected;
};

// Must stay above kParseCases: both are built at run time in the order they are defined, and the
// rows append to this string. It ends inside the VELL section, so a row can go straight on with
// values.
const std::string kHeader = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Varno\\Corvane\\VELL]\n";

// Numbers after dword: are hexadecimal with one to eight digits: 00000e10 is 3600, and nine digits
// are rejected. A backslash at the end of a hex line joins the next line to it, but in a string it
// is only an escape, so "C:\\" ends at its quote. The header counts as one only at the start;
// further down it is a rejected line.
const ParseCase kParseCases[] = {
    {"dword values",
     kHeader + "\"Expire_Header_Value\"=dword:00000e10\n\"NAT_Keepalive_Interval\"=dword:0000001E\n"
               "\"Register_Retransmit_Interval\"=dword:ffffffff\n\"Short\"=dword:7\n",
     {Dword(kVellKey, "expire_header_value", 3600), Dword(kVellKey, "nat_keepalive_interval", 30),
      Dword(kVellKey, "register_retransmit_interval", 0xFFFFFFFF), Dword(kVellKey, "short", 7)},
     0},
    {"strings with escapes",
     kHeader + "\"Path\"=\"C:\\\\dir\\\\\\\"q\\\"\"\n\"Empty\"=\"\"\n@=\"default\"\n\"Spaced\" = \"a b\" \n",
     {Text(kVellKey, "path", "C:\\dir\\\"q\""), Text(kVellKey, "empty", ""), Text(kVellKey, "", "default"),
      Text(kVellKey, "spaced", "a b")},
     0},
    {"comments and blank lines",
     "REGEDIT4\n; a comment\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Varno\\Corvane\\VELL]\n  ; indented comment\n"
     "\"A\"=dword:1\n\n\n",
     {Dword(kVellKey, "a", 1)},
     0},
    {"bad lines are counted and skipped",
     "REGEDIT4\n\"Orphan\"=dword:1\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Varno\\Corvane\\VELL]\n"
         "garbage\n\"Digits\"=dword:zz\n\"TooLong\"=dword:123456789\n\"Open\"=\"unterminated\n"
         "\"Trailing\"=\"x\" y\n\"Expand\"=hex(2):41,00\n\"Wide\"=hex:100\n\"NoValue\"\n\"Good\"=dword:2\n"
         "[unclosed\n\"Lost\"=dword:3\n[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Gone]\n\"AlsoLost\"=dword:4\n[]\n",
     {Dword(kVellKey, "good", 2)},
     14},
    {"keys and names ignore case",
     "REGEDIT4\n[hkey_LOCAL_machine\\Software\\VARNO\\Corvane\\vell]\n\"EXPIRE_header_VALUE\"=dword:5\n"
     "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Varno\\Corvane\\VELL]\n\"expire_header_value\"=dword:6\n",
     {Dword(kVellKey, "expire_header_value", 6)},
     0},
    {"byte-order mark and CRLF line ends",
     "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Varno\\Corvane\\VELL]\r\n"
     "\"A\"=dword:00000010\r\n\"S\"=\"text\"\r\n",
     {Dword(kVellKey, "a", 16), Text(kVellKey, "s", "text")},
     0},
    {"byte-order mark without header", "\xEF\xBB\xBF[HKEY_CURRENT_USER\\K]\n\"A\"=dword:1\n",
     {Dword("hkey_current_user\\k", "a", 1)}, 0},
    {"hex values",
     kHeader + "\"B\"=hex:01,ff,0A\n\"None\"=hex:\n\"Spaced\"=hex: 1 , 2 ,3\n",
     {Bytes(kVellKey, "b", {0x01, 0xFF, 0x0A}), Bytes(kVellKey, "none", {}), Bytes(kVellKey, "spaced", {1, 2, 3})},
     0},
    {"hex value wrapped over lines",
     kHeader + "\"Long\"=hex:01,02,\\\n  03,04,\\\r\n  05\n\"After\"=dword:9\n",
     {Bytes(kVellKey, "long", {1, 2, 3, 4, 5}), Dword(kVellKey, "after", 9)},
     0},
    {"a string ending in a backslash does not swallow the next line",
     kHeader + "\"Dir\"=\"C:\\\\\"\n\"Next\"=dword:1\n",
     {Text(kVellKey, "dir", "C:\\"), Dword(kVellKey, "next", 1)},
     0},
    {"two sections of one key merge", kHeader + "\"A\"=dword:1\n[HKEY_CURRENT_USER\\Other]\n\"X\"=dword:0\n" +
                                          "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Varno\\Corvane\\VELL]\n\"B\"=dword:2\n",
     {Dword(kVellKey, "a", 1), Dword(kVellKey, "b", 2), Dword("hkey_current_user\\other", "x", 0)}, 0},
    {"header later in the file is no header", "[HKEY_CURRENT_USER\\K]\nREGEDIT4\n\"A\"=dword:1\n",
     {Dword("hkey_current_user\\k", "a", 1)}, 1},
    {"empty file", "", {}, 0},
};

TEST(RegFile, ParsesValuesAndCountsWhatItCannotRead)
{
    for (const ParseCase& c : kParseCases) {
        SCOPED_TRACE(c.name);
        CRegFile file = Platform::ParseRegFile(c.content);
        EXPECT_EQ(c.rejected, file.rejectedLines);
        size_t total = 0;
        for (const auto& key : file.keys)
            total += key.second.size();
        // The loop below finds missing values only; this finds extra ones.
        EXPECT_EQ(c.values.size(), total);
        for (const Expected& e : c.values) {
            SCOPED_TRACE(e.key + " / " + e.name);
            auto key = file.keys.find(e.key);
            // ASSERT leaves the test here, because the end iterator must not be read below.
            ASSERT_NE(file.keys.end(), key);
            auto value = key->second.find(e.name);
            ASSERT_NE(key->second.end(), value);
            const CRegValue& v = value->second;
            EXPECT_EQ(e.type, v.type);
            if (e.type == REG_DWORD) {
                EXPECT_EQ(e.dword, v.dword);
            } else if (e.type == REG_SZ) {
                EXPECT_EQ(e.text, v.text);
            } else {
                EXPECT_EQ(e.bytes, v.bytes);
            }
        }
    }
}

TEST(RegFile, FoldsOnlyAsciiLetters)
{
    // The last two bytes are a UTF-8 capital E with acute; they stay as they are, as do the digit,
    // the underscore and the backslash.
    EXPECT_EQ("software\\varno_1\xC3\x89", Platform::FoldRegName("SOFTWARE\\Varno_1\xC3\x89"));
}

}  // namespace
