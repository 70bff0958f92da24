// The descriptor owner closes what it holds exactly once, wherever ownership goes, and the eventfd signal wakes
// a poll until it is drained.
#include "platform/Fd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

bool IsOpen(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}

// Two fresh descriptors: the read and write ends of a pipe.
void Pipe(int (&ends)[2])
{
    ASSERT_EQ(0, ::pipe2(ends, O_CLOEXEC));
}

TEST(Fd, ClosesWhatItHoldsOnceWhereverItGoes)
{
    int ends[2];
    Pipe(ends);
    {
        CFd first(ends[0]);
        CFd moved(std::move(first));
        EXPECT_FALSE(first.Valid());
        EXPECT_EQ(ends[0], moved.Get());
        CFd assigned(ends[1]);
        assigned = std::move(moved);  // closes the write end it held
        EXPECT_FALSE(IsOpen(ends[1]));
        EXPECT_TRUE(IsOpen(ends[0]));
        assigned = std::move(assigned);
        EXPECT_TRUE(IsOpen(ends[0])) << "a move onto itself keeps the descriptor";
        assigned.Reset(assigned.Get());
        EXPECT_TRUE(IsOpen(ends[0])) << "taking over what it holds already keeps it open";
    }
    EXPECT_FALSE(IsOpen(ends[0])) << "closed as its last owner went";

    Pipe(ends);
    CFd kept(ends[0]);
    EXPECT_EQ(ends[0], kept.Detach());
    EXPECT_FALSE(kept.Valid());
    kept.Reset();
    EXPECT_TRUE(IsOpen(ends[0])) << "a detached descriptor is the caller's";
    kept.Reset(ends[1]);
    kept.Reset();
    EXPECT_FALSE(IsOpen(ends[1]));
    ::close(ends[0]);
}

bool Readable(const CFd& fd)
{
    pollfd p{fd.Get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

TEST(Fd, ASignalWakesAPollUntilDrained)
{
    CFd signal = Platform::MakeSignal();
    ASSERT_TRUE(signal.Valid());
    EXPECT_FALSE(Readable(signal));
    Platform::Signal(signal);
    Platform::Signal(signal);
    EXPECT_TRUE(Readable(signal));
    Platform::Drain(signal);
    EXPECT_FALSE(Readable(signal)) << "one drain takes every signal";
    Platform::Drain(signal);  // never blocks on an empty one
    EXPECT_FALSE(Readable(signal));
}

}  // namespace
