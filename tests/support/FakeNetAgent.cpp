#include "tests/support/FakeNetAgent.h"

#include <gtest/gtest.h>

void CFakeNetAgent::FailNthCall(unsigned nth, HRESULT hr)
{
    std::lock_guard<std::mutex> lock(m_nthLock);
    m_failAt = nth ? m_seenAll + nth : 0;
    m_failHr = hr;
}

void CFakeNetAgent::OnCall(Op op)
{
    if (m_bExpectNoCalls)
        ADD_FAILURE() << "unexpected agent call " << OpName(op);
    unsigned nthOfOp = 0;
    HRESULT hr = S_OK;
    {
        std::lock_guard<std::mutex> lock(m_nthLock);
        nthOfOp = ++m_seen[op];
        if (++m_seenAll != m_failAt)
            return;
        m_failAt = 0;
        hr = m_failHr;
    }
    // This call is the recording agent's nth of its operation: scripting it fails exactly this one.
    FailCall(op, nthOfOp, hr);
}
