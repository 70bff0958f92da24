// The one owner of a POSIX descriptor (a socket, a pipe, an eventfd), and the eventfd signal that wakes a thread's
// poll. POSIX only: built into the platform library on Linux alone.
#pragma once

#ifdef _WIN32
#error "platform/Fd.h is for the POSIX builds"
#endif

class CFd {
public:
    CFd() = default;
    explicit CFd(int fd) : m_fd(fd) {}
    ~CFd() { Reset(); }
    CFd(CFd&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    CFd& operator=(CFd&& other) noexcept;
    CFd(const CFd&) = delete;
    CFd& operator=(const CFd&) = delete;
    // Closes what it holds; Reset(fd) then takes fd over.
    void Reset(int fd = -1);
    int Get() const { return m_fd; }
    bool Valid() const { return m_fd >= 0; }
    // Ownership leaves: the caller closes what it gets.
    int Detach();

private:
    int m_fd = -1;
};

namespace Platform {

// An eventfd that wakes a thread's poll; Signal never blocks, Drain resets it.
CFd MakeSignal();
void Signal(const CFd& fd);
void Drain(const CFd& fd);

}  // namespace Platform
