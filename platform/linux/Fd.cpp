#include "platform/Fd.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

CFd& CFd::operator=(CFd&& other) noexcept
{
    if (this != &other)
        Reset(other.Detach());
    return *this;
}

void CFd::Reset(int fd)
{
    if (m_fd >= 0 && m_fd != fd)
        ::close(m_fd);
    m_fd = fd;
}

int CFd::Detach()
{
    int fd = m_fd;
    m_fd = -1;
    return fd;
}

namespace Platform {

CFd MakeSignal()
{
    return CFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

void Signal(const CFd& fd)
{
    uint64_t one = 1;
    // A full counter already wakes the reader; nothing else can go wrong with a valid eventfd.
    if (fd.Valid() && ::write(fd.Get(), &one, sizeof(one)) < 0)
        return;
}

void Drain(const CFd& fd)
{
    uint64_t value = 0;
    if (fd.Valid() && ::read(fd.Get(), &value, sizeof(value)) < 0)
        return;
}

}  // namespace Platform
