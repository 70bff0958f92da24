// logind tells a program that the system goes to sleep with PrepareForSleep(true) and waits for the "delay"
// inhibitor locks taken before it (each an fd) to be closed, up to InhibitDelayMaxSec; PrepareForSleep(false) says
// it woke. A lock serves one sleep only, so a new one is taken after each. The system bus is the one sd-bus finds,
// DBUS_SYSTEM_BUS_ADDRESS when it is set.
#include "tools/vellhost/StandbyPower.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <deque>

namespace {

const char kLogind[] = "org.freedesktop.login1";
const char kLogindPath[] = "/org/freedesktop/login1";
const char kManager[] = "org.freedesktop.login1.Manager";

std::string BusError(const char* what, int r, const sd_bus_error* error = nullptr)
{
    std::string text = std::string(what) + ": ";
    if (error && sd_bus_error_is_set(error))
        return text + (error->message ? error->message : error->name);
    return text + std::strerror(r < 0 ? -r : r);
}

class CLogindPowerSource : public CSystemPowerSource {
public:
    ~CLogindPowerSource() override
    {
        Release();
        sd_bus_slot_unref(m_slot);
        sd_bus_flush_close_unref(m_bus);
        for (int fd : m_wakePipe) {
            if (fd >= 0)
                ::close(fd);
        }
    }

    bool Open(std::string& error)
    {
        if (::pipe2(m_wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
            error = std::string("pipe: ") + std::strerror(errno);
            return false;
        }
        int r = sd_bus_open_system(&m_bus);
        if (r < 0) {
            error = BusError("cannot reach the system bus", r);
            return false;
        }
        r = sd_bus_match_signal(m_bus, &m_slot, kLogind, kLogindPath, kManager, "PrepareForSleep",
                                &CLogindPowerSource::OnPrepareForSleep, this);
        if (r < 0) {
            error = BusError("cannot follow logind's PrepareForSleep", r);
            return false;
        }
        return true;
    }

    bool Hold(std::string& error) override
    {
        if (m_lock >= 0)
            return true;
        sd_bus_error busError = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        int r = sd_bus_call_method(m_bus, kLogind, kLogindPath, kManager, "Inhibit", &busError, &reply, "ssss",
                                   "sleep", "vellhost standby",
                                   "Registering the SIP account with the sleep proxy", "delay");
        int fd = -1;
        if (r >= 0)
            r = sd_bus_message_read(reply, "h", &fd);
        // The fd belongs to the message; the lock lives as long as our own copy.
        if (r >= 0 && (m_lock = ::fcntl(fd, F_DUPFD_CLOEXEC, 3)) < 0)
            r = -errno;
        if (r < 0)
            error = BusError("logind's Inhibit", r, &busError);
        sd_bus_error_free(&busError);
        sd_bus_message_unref(reply);
        return m_lock >= 0;
    }

    void Release() override
    {
        if (m_lock >= 0)
            ::close(m_lock);
        m_lock = -1;
    }

    EPowerEvent Wait(unsigned ms, std::string& error) override
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            if (m_bInterrupted) {
                char drain[16];
                while (::read(m_wakePipe[0], drain, sizeof drain) > 0) {
                }
                return EPowerEvent::kStop;
            }
            if (!m_events.empty()) {
                EPowerEvent event = m_events.front();
                m_events.pop_front();
                return event;
            }
            int r = sd_bus_process(m_bus, nullptr);
            if (r < 0) {
                error = BusError("the system bus", r);
                return EPowerEvent::kStop;
            }
            if (r > 0)
                continue;
            auto now = std::chrono::steady_clock::now();
            if (now >= deadline)
                return EPowerEvent::kNone;
            long long waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
            uint64_t busTimeout = UINT64_MAX;
            // A pending bus timeout (a call's reply, a reconnect) only needs the bus looked at again soon.
            if (sd_bus_get_timeout(m_bus, &busTimeout) > 0 && busTimeout != UINT64_MAX)
                waitMs = std::min(waitMs, 10LL);
            struct pollfd fds[2] = {{sd_bus_get_fd(m_bus), static_cast<short>(sd_bus_get_events(m_bus)), 0},
                                    {m_wakePipe[0], POLLIN, 0}};
            if (::poll(fds, 2, static_cast<int>(waitMs)) < 0 && errno != EINTR) {
                error = std::string("poll: ") + std::strerror(errno);
                return EPowerEvent::kStop;
            }
        }
    }

    void Interrupt() override
    {
        m_bInterrupted = 1;
        char byte = 1;
        ssize_t written = ::write(m_wakePipe[1], &byte, 1);
        (void)written;
    }

private:
    static int OnPrepareForSleep(sd_bus_message* message, void* self, sd_bus_error*)
    {
        int sleeping = 0;
        if (sd_bus_message_read(message, "b", &sleeping) < 0)
            return 0;
        static_cast<CLogindPowerSource*>(self)->m_events.push_back(sleeping ? EPowerEvent::kSuspend
                                                                             : EPowerEvent::kResume);
        return 0;
    }

    sd_bus* m_bus = nullptr;
    sd_bus_slot* m_slot = nullptr;
    int m_lock = -1;
    int m_wakePipe[2] = {-1, -1};
    volatile sig_atomic_t m_bInterrupted = 0;
    std::deque<EPowerEvent> m_events;
};

}  // namespace

std::unique_ptr<CSystemPowerSource> CreateSystemPowerSource(std::string& error)
{
    std::unique_ptr<CLogindPowerSource> source(new CLogindPowerSource());
    if (!source->Open(error))
        return nullptr;
    return source;
}
