// The holder's lock could not be created on the process's first trace call: no provider then, nothing written,
// and a later call tries again. Its own program, since only the first call of a process sets the lock up.
#include "trace/TraceProvider.h"

#include "platform/Seams.h"
#include "platform/TraceSession.h"

#include <gtest/gtest.h>

namespace {

TEST(TraceHolderLock, FailedCreationIsRetriedByTheNextCall)
{
    Platform::CTraceSession session(GUID_TraceControl, 5);
    Platform::FailAllocations(Platform::kAllocLock, 1, true);
    EXPECT_EQ(nullptr, AcquireTraceProvider());
    EXPECT_EQ(S_FALSE, TraceMessage(1, OLESTR("no lock")));
    EXPECT_EQ(2u, Platform::AllocationsFailed());
    EXPECT_EQ(0u, Platform::RegisteredTraceProviders());
    EXPECT_TRUE(session.Events().empty());

    Platform::ResetAllocationFailures();
    EXPECT_EQ(S_OK, TraceMessage(1, OLESTR("lock at last")));
    EXPECT_EQ(1u, Platform::RegisteredTraceProviders());
    ASSERT_EQ(1u, session.Lines().size());
    EXPECT_EQ("lock at last", session.Lines()[0].second);
    ReleaseTraceProvider();
}

}  // namespace
