/*
 * Runs a private Kamailio out of a temporary folder and reads its registrations through kamcmd.
 * The constructor makes the folder; Start writes the filled-in configuration there, launches the
 * process and polls the control socket until ul.dump succeeds. Locations and Bindings ask through
 * that same socket, so they need a running process. Stop keeps the folder, which lets Start be
 * called again, and the destructor removes it.
 */
#include "tests/agent/KamailioProcess.h"

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

// Where Debian keeps Kamailio's modules: the folder of its sl.so.
std::string ModulesDir()
{
    CCommandResult found = RunCommand({"find", "/usr/lib", "/usr/local/lib", "-name", "sl.so", "-path", "*kamailio*"},
                                      30000);
    std::istringstream lines(found.output);
    for (std::string line; std::getline(lines, line);) {
        size_t slash = line.rfind('/');
        // Output that is not an absolute path is passed over and the first match wins:
        // /usr/lib/kamailio/modules/sl.so gives /usr/lib/kamailio/modules.
        if (!line.empty() && line[0] == '/' && slash != std::string::npos && line.substr(slash) == "/sl.so")
            return line.substr(0, slash);
    }
    return std::string();
}

// kamcmd on the test's own control socket.
CCommandResult Control(const std::string& dir, const std::string& command)
{
    return RunCommand({"kamcmd", "-s", "unix:" + dir + "/ctl.sock", command}, 10000);
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to)
{
    // The search resumes behind the inserted text, so a replacement that contains the placeholder
    // is not replaced again. The placeholder must not be empty.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

CKamailio::CKamailio()
{
    // mkdtemp writes the final name into this array. If it fails, m_dir stays empty, which makes
    // Start return false and the destructor skip the removal.
    char dir[] = "/tmp/vell-kamailio.XXXXXX";
    if (::mkdtemp(dir))
        m_dir = dir;
}

CKamailio::~CKamailio()
{
    Stop();
    if (!m_dir.empty()) {
        std::string command = "rm -rf '" + m_dir + "'";
        if (std::system(command.c_str()) != 0) {
        }
    }
}

bool CKamailio::Start(unsigned short port, const CSettings& settings)
{
    std::ifstream in(VELL_KAMAILIO_CONFIG);
    std::stringstream text;
    text << in.rdbuf();
    std::string config = text.str();
    std::string modules = ModulesDir();
    if (m_dir.empty() || config.empty() || modules.empty())
        return false;
    ReplaceAll(config, "@PORT@", std::to_string(port));
    ReplaceAll(config, "@MODULES@", modules);
    ReplaceAll(config, "@RUN@", m_dir);
    ReplaceAll(config, "@PING@", std::to_string(settings.pingInterval));
    ReplaceAll(config, "@KEEPALIVE_TIMEOUT@", std::to_string(settings.keepaliveTimeout));
    ReplaceAll(config, "@MIN_EXPIRES@", std::to_string(settings.minExpires));
    std::string path = m_dir + "/kamailio.cfg";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // Kamailio reads it.
    std::ofstream(path) << config;
    m_port = port;
    if (!m_process.Start(
            {"kamailio", "-f", path, "-DD", "-E", "-m", "32", "-M", "8", "-Y", m_dir, "-P", m_dir + "/kamailio.pid"}))
        return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (Control(m_dir, "ul.dump").code == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

void CKamailio::Stop()
{
    m_process.Kill();
    std::remove((m_dir + "/ctl.sock").c_str());
}

std::string CKamailio::Locations() const
{
    return Control(m_dir, "ul.dump").output;
}

unsigned CKamailio::Bindings(const std::string& contact) const
{
    std::string dump = Locations();
    unsigned count = 0;
    const std::string key = "Address: " + contact;
    // Matches by prefix: a contact ending in port 4000 also counts a binding at port 40000.
    for (size_t at = dump.find(key); at != std::string::npos; at = dump.find(key, at + key.size()))
        ++count;
    return count;
}

bool KamailioAvailable()
{
    return std::system("command -v kamailio >/dev/null 2>&1 && command -v kamcmd >/dev/null 2>&1") == 0;
}
