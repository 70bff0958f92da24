// Scheduler requests of the POSIX builds' busy threads. POSIX only: built into the platform library on Linux alone.
#pragma once

#ifdef _WIN32
#error "platform/Scheduling.h is for the POSIX builds"
#endif

namespace Platform {

// Asks the scheduler for short slices for the calling thread: one that sleeps most of the time and wakes for a
// datagram then runs soon after it wakes, ahead of threads on its core that use their whole slices (a flood's
// readers, a build), without any privilege. A kernel without the request leaves the thread as it was.
void AskForShortSlices();

}  // namespace Platform
