// What a trace call costs: filtered out (no session, or a level above the session's), on one thread and on
// several at once, and written into an in-process session.
#include "platform/TraceSession.h"
#include "trace/Format.h"
#include "trace/Trace.h"
#include "trace/TraceProvider.h"

#include <benchmark/benchmark.h>

#include <cstdarg>
#include <memory>

namespace {

std::unique_ptr<Platform::CTraceSession> g_session;

// No session: the provider exists but is disabled.
void BM_TraceFilteredDisabled(benchmark::State& state)
{
    if (state.thread_index() == 0) {
        ReleaseTraceProvider();
        AcquireTraceProvider();
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(TraceMessage(TRACE_LEVEL_VERBOSE, OLESTR("filtered %d %s"), 1, OLESTR("x")));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TraceFilteredDisabled)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// A session at level 2; verbose messages are filtered out by level.
void BM_TraceFilteredByLevel(benchmark::State& state)
{
    if (state.thread_index() == 0) {
        ReleaseTraceProvider();
        g_session.reset(new Platform::CTraceSession(GUID_TraceControl, TRACE_LEVEL_ERROR));
        if (TraceMessage(TRACE_LEVEL_VERBOSE, OLESTR("probe")) != S_FALSE)
            state.SkipWithError("a verbose message was not filtered out");
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(TraceMessage(TRACE_LEVEL_VERBOSE, OLESTR("filtered %d %s"), 1, OLESTR("x")));
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        if (!g_session->Events().empty())
            state.SkipWithError("a filtered message was written");
        g_session.reset();
    }
}
BENCHMARK(BM_TraceFilteredByLevel)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// One 60-character message formatted into its record and handed to an in-process session. The session's
// events are drained now and then, outside the timing, so that memory stays bounded.
void BM_TraceWritten60(benchmark::State& state)
{
    ReleaseTraceProvider();
    Platform::CTraceSession session(GUID_TraceControl, TRACE_LEVEL_VERBOSE);
    const OLECHAR* format = OLESTR("%S returns 0x%08x for %s");
    TraceMessage(TRACE_LEVEL_ERROR, format, "SipAgentAddRegisterGenerator", 0x80004005, OLESTR("sip:1234"));
    if (session.Lines().size() != 1 || session.Lines()[0].second.size() != 60) {
        state.SkipWithError("the message is not 60 characters long");
        return;
    }
    session.TakeEvents();
    int64_t pending = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            TraceMessage(TRACE_LEVEL_ERROR, format, "SipAgentAddRegisterGenerator", 0x80004005, OLESTR("sip:1234")));
        if (++pending == 1024) {
            state.PauseTiming();
            session.TakeEvents();
            pending = 0;
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TraceWritten60);

// The formatter measuring and then writing the same 60 characters, as a written message once took.
HRESULT FormatTwice(OLECHAR* buffer, size_t capacity, const OLECHAR* format, ...)
{
    va_list args;
    va_start(args, format);
    size_t length = Trace::FormatLength(format, args);
    size_t written = Trace::FormatTextV(buffer, capacity, format, args);
    va_end(args);
    return length == written ? S_OK : E_FAIL;
}

void BM_TraceFormat60(benchmark::State& state)
{
    OLECHAR buffer[61];
    for (auto _ : state) {
        benchmark::DoNotOptimize(FormatTwice(buffer, 61, OLESTR("%S returns 0x%08x for %s"),
                                             "SipAgentAddRegisterGenerator", 0x80004005, OLESTR("sip:1234")));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TraceFormat60);

// What a written message's formatting costs now: one pass that writes and measures.
HRESULT FormatOnce(OLECHAR* buffer, size_t capacity, const OLECHAR* format, ...)
{
    va_list args;
    va_start(args, format);
    size_t length = Trace::FormatInto(buffer, capacity, format, args);
    va_end(args);
    return length < capacity ? S_OK : E_FAIL;
}

void BM_TraceFormatOnce60(benchmark::State& state)
{
    OLECHAR buffer[256];
    for (auto _ : state) {
        benchmark::DoNotOptimize(FormatOnce(buffer, 256, OLESTR("%S returns 0x%08x for %s"),
                                            "SipAgentAddRegisterGenerator", 0x80004005, OLESTR("sip:1234")));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TraceFormatOnce60);

}  // namespace

BENCHMARK_MAIN();
