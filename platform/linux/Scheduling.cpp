#include "platform/Scheduling.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace Platform {

void AskForShortSlices()
{
    // The kernel's struct sched_attr (its header clashes with the C library's): the first version of it.
    struct {
        uint32_t size;
        uint32_t sched_policy;
        uint64_t sched_flags;
        int32_t sched_nice;
        uint32_t sched_priority;
        uint64_t sched_runtime;
        uint64_t sched_deadline;
        uint64_t sched_period;
    } attr{};
    attr.size = sizeof(attr);
    attr.sched_policy = SCHED_OTHER;
    attr.sched_runtime = 100000;  // ns: the shortest slice the kernel grants
    (void)::syscall(SYS_sched_setattr, 0, &attr, 0);
}

}  // namespace Platform
