// The tests' agent: the recording agent, which can also fail the test on any call at all.
#pragma once

#include "agent/recording/RecordingAgent.h"

#include <atomic>

class CFakeNetAgent : public CRecordingAgent {
public:
    // The test fails on any call while this is set.
    void ExpectNoCalls(bool expect) { m_bExpectNoCalls = expect; }

protected:
    void OnCall(Op op) override;

private:
    std::atomic<bool> m_bExpectNoCalls{false};
};
