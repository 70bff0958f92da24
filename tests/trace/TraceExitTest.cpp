// The provider's life around static set-up and teardown, as the DLL sees it: the module object's construction
// makes the process's first trace call, its destruction may still trace, and the provider's release comes after
// it. Objects destroyed later still may call TraceMessage, which then writes nothing and touches nothing freed.
//
// The checks after main returns cannot report through the test framework; they end the process with a failure.
#include "trace/TraceProvider.h"

#include "platform/TraceSession.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace {

HRESULT g_firstResult = E_FAIL;

[[noreturn]] void FailAtExit(const char* what)
{
    std::fprintf(stderr, "exit check failed: %s\n", what);
    std::fflush(stderr);
    std::_Exit(3);
}

// Constructed before any trace call, so destroyed after the provider's exit actions.
struct CAfterExitActions {
    ~CAfterExitActions()
    {
        Platform::CTraceSession session(GUID_TraceControl, 5);
        if (TraceMessage(1, OLESTR("after the exit actions")) != S_FALSE)
            FailAtExit("a message after the exit actions was not refused");
        if (TraceMessage(INT_MIN, OLESTR("after the exit actions")) != S_FALSE)
            FailAtExit("a message below every gate after the exit actions was not refused");
        if (AcquireTraceProvider() != nullptr)
            FailAtExit("a provider was created after the exit actions");
        if (!session.Events().empty())
            FailAtExit("an event was written after the exit actions");
        if (Platform::RegisteredTraceProviders() != 0)
            FailAtExit("the provider was still registered after the exit actions");
        std::fprintf(stderr, "exit checks passed\n");
    }
} g_afterExitActions;

// Stands for the module object: its construction is the first trace call, its destruction traces once more.
struct CModuleObject {
    CModuleObject() { g_firstResult = TraceMessage(4, OLESTR("vell.dll %s "), OLESTR("1.0.296.0")); }
    ~CModuleObject()
    {
        Platform::CTraceSession session(GUID_TraceControl, 5);
        if (TraceMessage(4, OLESTR("module teardown")) != S_OK)
            FailAtExit("the module object's teardown could not trace");
        if (session.Lines().size() != 1 || session.Lines()[0].second != "module teardown")
            FailAtExit("the module object's teardown message was not written");
    }
} g_moduleObject;

TEST(TraceExit, FirstCallDuringStaticSetUpCreatedTheProvider)
{
    // No session existed at static set-up, so the line was filtered out, but the provider was built.
    EXPECT_EQ(S_FALSE, g_firstResult);
    CTraceProvider* provider = AcquireTraceProvider();
    ASSERT_NE(nullptr, provider);
    EXPECT_NE(0u, provider->Registration());
    EXPECT_EQ(1u, Platform::RegisteredTraceProviders());
}

}  // namespace
