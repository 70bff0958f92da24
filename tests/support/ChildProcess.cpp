#include "tests/support/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

CChildProcess::~CChildProcess()
{
    SignalGroup(SIGCONT);
    Kill();
    RemoveFolder();
}

void CChildProcess::RemoveFolder()
{
    if (m_dir.empty())
        return;
    std::string command = "rm -rf '" + m_dir + "'";
    if (std::system(command.c_str()) != 0) {
        // A folder left in /tmp harms no later test: each makes its own.
    }
    m_dir.clear();
}

bool CChildProcess::Start(const std::vector<std::string>& argv)
{
    if (argv.empty())
        return false;
    SignalGroup(SIGCONT);
    Kill();
    RemoveFolder();
    char dir[] = "/tmp/vell-child.XXXXXX";
    if (!::mkdtemp(dir))
        return false;
    m_dir = dir;
    m_logPath = m_dir + "/output.log";
    int log = ::open(m_logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log < 0)
        return false;
    // Built before the fork: the child may only call what is safe between fork and exec.
    std::vector<std::string> args = argv;
    std::vector<char*> pointers;
    for (std::string& a : args)
        pointers.push_back(&a[0]);
    pointers.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(log);
        return false;
    }
    if (pid == 0) {
        ::setpgid(0, 0);
        if (::chdir(m_dir.c_str()) != 0)
            _exit(126);
        int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0)
            ::dup2(null, 0);
        ::dup2(log, 1);
        ::dup2(log, 2);
        ::execvp(pointers[0], pointers.data());
        _exit(127);
    }
    // Both sides set the group, so that a signal to it reaches the child however soon it is sent.
    ::setpgid(pid, pid);
    ::close(log);
    m_pid = pid;
    m_group = pid;
    return true;
}

bool CChildProcess::Wait(int timeoutMs, int& exitCode)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (m_pid > 0) {
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void CChildProcess::Signal(int signal)
{
    if (m_pid > 0)
        ::kill(m_pid, signal);
}

void CChildProcess::SignalGroup(int signal)
{
    if (m_group > 0)
        ::kill(-m_group, signal);
}

void CChildProcess::Kill()
{
    // SIGTERM first, so that a program that forks workers (Kamailio) can take them down itself; what it leaves in
    // its group goes all the same.
    int code = 0;
    if (m_pid > 0) {
        Signal(SIGTERM);
        Wait(2000, code);
    }
    SignalGroup(SIGKILL);
    if (m_pid > 0) {
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
    }
    m_group = -1;
}

std::string CChildProcess::Output() const
{
    std::ifstream in(m_logPath);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string CChildProcess::Tail(size_t bytes) const
{
    std::string all = Output();
    return all.size() > bytes ? all.substr(all.size() - bytes) : all;
}

bool CChildProcess::WaitOutput(const std::string& text, int timeoutMs) const
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (Output().find(text) != std::string::npos)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

CCommandResult RunCommand(const std::vector<std::string>& argv, int timeoutMs)
{
    CCommandResult result;
    CChildProcess process;
    if (!process.Start(argv) || !process.Wait(timeoutMs, result.code))
        result.code = -100;
    result.output = process.Output();
    return result;
}
