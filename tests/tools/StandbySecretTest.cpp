// Where vellhost standby reads its secrets on Linux: a private file or a systemd credential, anything looser
// refused with a message that names the file and never holds the secret.
#include "tools/vellhost/HostOs.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

class StandbySecret : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/vell-secret-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(pattern));
        m_dir = pattern;
    }
    void TearDown() override
    {
        ::unsetenv("CREDENTIALS_DIRECTORY");
        std::string command = "rm -rf '" + m_dir + "'";
        EXPECT_EQ(0, std::system(command.c_str()));
    }
    std::string Write(const std::string& name, const std::string& content, mode_t mode)
    {
        std::string path = m_dir + "/" + name;
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(static_cast<ssize_t>(content.size()), ::write(fd, content.data(), content.size()));
        ::close(fd);
        EXPECT_EQ(0, ::chmod(path.c_str(), mode));
        return path;
    }

    std::string m_dir;
};

TEST_F(StandbySecret, ReadsPrivateFilesWithoutTheirLineEnd)
{
    const struct {
        const char* content;
        mode_t mode;
        const char* secret;
    } cases[] = {
        {"s3cret\n", 0600, "s3cret"}, {"s3cret\r\n", 0400, "s3cret"}, {"s3cret", 0600, "s3cret"},
        {"two\nlines\n", 0600, "two\nlines"}, {"p\xC3\xA4ss\n", 0600, "p\xC3\xA4ss"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.secret);
        std::string path = Write("secret", c.content, c.mode);
        CSecret secret;
        std::string why;
        ASSERT_TRUE(HostOs::ReadSecret(path, secret, why)) << why;
        EXPECT_EQ(c.secret, std::string(secret.Data(), secret.Length()));
    }
}

TEST_F(StandbySecret, RefusesWhatIsNotPrivateOrNotThere)
{
    std::string loose = Write("loose", "s3cret\n", 0640);
    std::string world = Write("world", "s3cret\n", 0604);
    std::string empty = Write("empty", "\n", 0600);
    std::string link = m_dir + "/link";
    ASSERT_EQ(0, ::symlink(Write("target", "s3cret\n", 0600).c_str(), link.c_str()));
    const struct {
        std::string source;
        std::string why;
    } cases[] = {
        {loose, loose + ": mode 0640 lets others read it; run chmod 600 " + loose},
        {world, world + ": mode 0604 lets others read it; run chmod 600 " + world},
        {empty, empty + ": empty"},
        {link, link + ": a symbolic link, not the file itself"},
        {m_dir + "/missing", m_dir + "/missing: No such file or directory"},
        {m_dir, m_dir + ": not a regular file"},
        {"vell/password", "takes a systemd credential's name (no '/') or an absolute file path"},
        {"relative/../x", "takes a systemd credential's name (no '/') or an absolute file path"},
        {"vell-password", "the credential vell-password needs $CREDENTIALS_DIRECTORY (LoadCredential= of the "
                          "systemd unit); outside systemd, name an absolute path of a file of mode 0600"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        CSecret secret;
        std::string why;
        EXPECT_FALSE(HostOs::ReadSecret(c.source, secret, why));
        EXPECT_EQ(c.why, why);
        EXPECT_EQ(std::string::npos, why.find("s3cret"));
        EXPECT_EQ(0u, secret.Length());
    }
}

TEST_F(StandbySecret, ReadsSystemdCredentialsByName)
{
    Write("vell-token", "t0ken\n", 0400);
    ASSERT_EQ(0, ::setenv("CREDENTIALS_DIRECTORY", m_dir.c_str(), 1));
    CSecret secret;
    std::string why;
    ASSERT_TRUE(HostOs::ReadSecret("vell-token", secret, why)) << why;
    EXPECT_EQ("t0ken", std::string(secret.Data(), secret.Length()));
    EXPECT_FALSE(HostOs::ReadSecret("vell-password", secret, why));
    EXPECT_EQ(m_dir + "/vell-password: No such file or directory", why);
}

}  // namespace
