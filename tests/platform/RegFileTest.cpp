// The .reg file parser that the Linux build's registry reads, and that registry itself over such a file.
#include "platform/RegFile.h"

#include "platform/RegKey.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

using Platform::CRegFile;
using Platform::CRegValue;

namespace {

const char kVellKey[] = "hkey_local_machine\\software\\varno\\corvane\\vell";

struct Expected {
    std::string key;
    std::string name;  // folded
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
    std::vector<Expected> values;
    unsigned rejected;
};

const std::string kHeader = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Varno\\Corvane\\VELL]\n";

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
        EXPECT_EQ(c.values.size(), total);
        for (const Expected& e : c.values) {
            SCOPED_TRACE(e.key + " / " + e.name);
            auto key = file.keys.find(e.key);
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
    EXPECT_EQ("software\\varno_1\xC3\x89", Platform::FoldRegName("SOFTWARE\\Varno_1\xC3\x89"));
}

#ifndef _WIN32
// The Linux build's registry reads the file that VELL_REGISTRY_FILE names, afresh on every open.
class RegistryOverFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        char name[] = "/tmp/vell-registry-XXXXXX";
        int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        close(fd);
        m_path = name;
        setenv(Platform::kRegistryFileVariable, m_path.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv(Platform::kRegistryFileVariable);
        std::remove(m_path.c_str());
    }
    void Write(const std::string& content)
    {
        FILE* f = std::fopen(m_path.c_str(), "wb");
        ASSERT_NE(nullptr, f);
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
    }
    std::string m_path;
};

const WCHAR kVellPath[] = u"SOFTWARE\\Varno\\Corvane\\VELL";

TEST_F(RegistryOverFile, ReadsDwordValuesThroughTheKeyOwner)
{
    Write(kHeader + "\"Expire_Header_Value\"=dword:00000e10\n\"Name\"=\"text\"\n\"Four\"=hex:01,02,03,04\n");
    CRegKey key;
    ASSERT_EQ(ERROR_SUCCESS, key.Open(HKEY_LOCAL_MACHINE, kVellPath, KEY_READ));
    DWORD value = 0;
    EXPECT_EQ(ERROR_SUCCESS, key.QueryDWORDValue(u"expire_header_value", value));
    EXPECT_EQ(3600u, value);
    // Anything but a DWORD fails and leaves the value alone, even four bytes of another type.
    value = 77;
    EXPECT_NE(ERROR_SUCCESS, key.QueryDWORDValue(u"Name", value));
    EXPECT_EQ(77u, value);
    EXPECT_EQ(ERROR_INVALID_PARAMETER, key.QueryDWORDValue(u"Four", value));
    EXPECT_EQ(77u, value);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, key.QueryDWORDValue(u"Missing", value));
    EXPECT_EQ(77u, value);

    CRegKey other;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, other.Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Varno\\Missing", KEY_READ));
    EXPECT_EQ(nullptr, other.Get());
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, other.Open(HKEY_CURRENT_USER, kVellPath, KEY_READ));
}

TEST_F(RegistryOverFile, QueryReportsSizesAndCopiesStringsAsWideText)
{
    Write(kHeader + "\"Name\"=\"ab\"\n\"Blob\"=hex:01,02,03\n");
    CRegKey key;
    ASSERT_EQ(ERROR_SUCCESS, key.Open(HKEY_LOCAL_MACHINE, kVellPath, KEY_READ));
    DWORD type = 0;
    DWORD size = 0;
    EXPECT_EQ(ERROR_SUCCESS, ::RegQueryValueExW(key.Get(), u"Name", nullptr, &type, nullptr, &size));
    EXPECT_EQ(static_cast<DWORD>(REG_SZ), type);
    EXPECT_EQ(6u, size);
    BYTE small[2] = {0xEE, 0xEE};
    size = sizeof(small);
    EXPECT_EQ(ERROR_MORE_DATA, ::RegQueryValueExW(key.Get(), u"Name", nullptr, &type, small, &size));
    EXPECT_EQ(6u, size);
    EXPECT_EQ(0xEE, small[0]);
    WCHAR text[3] = {1, 1, 1};
    size = sizeof(text);
    EXPECT_EQ(ERROR_SUCCESS,
              ::RegQueryValueExW(key.Get(), u"Name", nullptr, &type, reinterpret_cast<BYTE*>(text), &size));
    EXPECT_EQ(u'a', text[0]);
    EXPECT_EQ(u'b', text[1]);
    EXPECT_EQ(0, text[2]);

    BYTE blob[8] = {};
    size = sizeof(blob);
    EXPECT_EQ(ERROR_SUCCESS, ::RegQueryValueExW(key.Get(), u"blob", nullptr, &type, blob, &size));
    EXPECT_EQ(static_cast<DWORD>(REG_BINARY), type);
    EXPECT_EQ(3u, size);
    EXPECT_EQ(3, blob[2]);
    EXPECT_EQ(ERROR_INVALID_HANDLE, ::RegQueryValueExW(HKEY_LOCAL_MACHINE, u"Name", nullptr, &type, blob, &size));
}

TEST_F(RegistryOverFile, EveryOpenReadsTheFileAgain)
{
    Write(kHeader + "\"A\"=dword:1\n");
    DWORD value = 0;
    {
        CRegKey key;
        ASSERT_EQ(ERROR_SUCCESS, key.Open(HKEY_LOCAL_MACHINE, kVellPath, KEY_READ));
        EXPECT_EQ(ERROR_SUCCESS, key.QueryDWORDValue(u"A", value));
        EXPECT_EQ(1u, value);
    }
    Write(kHeader + "\"A\"=dword:2\n");
    CRegKey key;
    ASSERT_EQ(ERROR_SUCCESS, key.Open(HKEY_LOCAL_MACHINE, kVellPath, KEY_READ));
    EXPECT_EQ(ERROR_SUCCESS, key.QueryDWORDValue(u"A", value));
    EXPECT_EQ(2u, value);
    // Reopening through the owner closes the key it held first (a leak shows under the address sanitizer).
    ASSERT_EQ(ERROR_SUCCESS, key.Open(HKEY_LOCAL_MACHINE, kVellPath, KEY_READ));
}

TEST_F(RegistryOverFile, MissingFileOrVariableMeansNoKey)
{
    std::remove(m_path.c_str());
    CRegKey key;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, key.Open(HKEY_LOCAL_MACHINE, kVellPath, KEY_READ));
    unsetenv(Platform::kRegistryFileVariable);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, key.Open(HKEY_LOCAL_MACHINE, kVellPath, KEY_READ));
}
#endif

}  // namespace
