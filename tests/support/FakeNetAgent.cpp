#include "tests/support/FakeNetAgent.h"

#include <gtest/gtest.h>

#include <new>

void CFakeNetAgent::FailNthCall(unsigned nth, HRESULT hr)
{
    std::lock_guard<std::mutex> lock(m_nthLock);
    m_nFailAt = nth ? m_nSeenAll + nth : 0;
    m_hrFail = hr;
}

void CFakeNetAgent::OnCall(Op op)
{
    if (m_bExpectNoCalls)
        ADD_FAILURE() << "unexpected agent call " << OpName(op);
    int armed = op;
    if (m_outOfMemoryAt.compare_exchange_strong(armed, kOpCount))
        throw std::bad_alloc();
    unsigned nthOfOp = 0;
    HRESULT hr = S_OK;
    {
        std::lock_guard<std::mutex> lock(m_nthLock);
        nthOfOp = ++m_nSeen[op];
        if (++m_nSeenAll != m_nFailAt)
            return;
        m_nFailAt = 0;
        hr = m_hrFail;
    }
    // This call is the recording agent's nth of its operation: scripting it fails exactly this one.
    FailCall(op, nthOfOp, hr);
}
