#include "tests/agent/SippProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

CSippProcess::~CSippProcess()
{
    Kill();
    if (!m_dir.empty()) {
        std::string command = "rm -rf '" + m_dir + "'";
        if (std::system(command.c_str()) != 0) {
        }
    }
}

bool CSippProcess::Start(const std::vector<std::string>& args, const std::string& program)
{
    char dir[] = "/tmp/vell-sipp.XXXXXX";
    if (!::mkdtemp(dir))
        return false;
    m_dir = dir;
    m_logPath = m_dir + "/sipp.log";
    std::vector<std::string> all;
    all.push_back(program);
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        // sipp writes its own files where it runs: keep them out of the build tree.
        if (::chdir(m_dir.c_str()) != 0)
            _exit(126);
        int log = ::open(m_logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int null = ::open("/dev/null", O_RDONLY);
        if (log >= 0) {
            ::dup2(log, 1);
            ::dup2(log, 2);
        }
        if (null >= 0)
            ::dup2(null, 0);
        ::setpgid(0, 0);
        ::execvp(program.c_str(), argv.data());
        _exit(127);
    }
    m_pid = pid;
    return true;
}

bool CSippProcess::Wait(int timeoutMs, int& exitCode)
{
    if (m_pid <= 0)
        return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) {
            m_pid = -1;
            exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void CSippProcess::Signal(int signal)
{
    if (m_pid > 0)
        ::kill(m_pid, signal);
}

void CSippProcess::Kill()
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGTERM);
    int code = 0;
    if (!Wait(2000, code)) {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
    }
}

std::string CSippProcess::Log(bool whole) const
{
    std::ifstream in(m_logPath);
    std::stringstream text;
    text << in.rdbuf();
    std::string all = text.str();
    // sipp's screens repeat: the last few kilobytes say what happened.
    return !whole && all.size() > 4000 ? all.substr(all.size() - 4000) : all;
}

namespace {

bool BindsOnLoopback(int type, unsigned short port)
{
    int fd = ::socket(AF_INET, type, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return bound;
}

// The lowest port the kernel hands out on its own, for connect() and bind(0).
unsigned EphemeralLow()
{
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    unsigned low = 0;
    return range >> low && low > 0 && low <= 65535 ? low : 32768;
}

} // namespace

unsigned short FreeLoopbackPort()
{
    // A port checked free and then let go is taken back by whatever test runs beside us the moment it connects
    // or binds port 0, if it is one the kernel hands out itself: choose below that range, where only tests that
    // name their ports go, and start each process somewhere else in it.
    constexpr unsigned kFirst = 10000;
    const unsigned low = EphemeralLow();
    if (low > kFirst + 1000) {
        static std::atomic<unsigned> next{static_cast<unsigned>(::getpid()) * 7919u};
        const unsigned span = low - kFirst;
        for (unsigned attempt = 0; attempt < span; ++attempt) {
            unsigned short port = static_cast<unsigned short>(kFirst + next++ % span);
            if (BindsOnLoopback(SOCK_DGRAM, port) && BindsOnLoopback(SOCK_STREAM, port))
                return port;
        }
    }
    for (int attempt = 0; attempt < 50; ++attempt) {
        int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (udp < 0)
            return 0;
        bool named = ::bind(udp, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                     ::getsockname(udp, reinterpret_cast<sockaddr*>(&address), &length) == 0;
        ::close(udp);
        if (named && BindsOnLoopback(SOCK_STREAM, ntohs(address.sin_port)))
            return ntohs(address.sin_port);
    }
    return 0;
}

std::string ScenarioPath(const std::string& name)
{
    return std::string(VELL_AGENT_SCENARIOS) + "/" + name;
}

bool SippAvailable()
{
    return std::system("command -v sipp >/dev/null 2>&1") == 0;
}
