// The tests' agent: the recording agent, which can also fail the test on any call at all, and fail the nth call
// counted over every operation (for sweeps that make each call of a sequence fail in turn).
#pragma once

#include "agent/recording/RecordingAgent.h"

#include <atomic>
#include <mutex>
#include <string>

class CFakeNetAgent : public CRecordingAgent {
public:
    // The test fails on any call while this is set.
    void ExpectNoCalls(bool expect) { m_bExpectNoCalls = expect; }
    // The nth call from now (1-based), whatever its operation, returns hr and changes nothing. 0 disarms.
    void FailNthCall(unsigned nth, HRESULT hr);
    // The next call of op runs out of memory inside the agent, as it is recorded (a std::bad_alloc thrown within
    // the call); the agent must answer it with E_OUTOFMEMORY. kOpCount disarms.
    void RunOutOfMemoryAt(Op op) { m_outOfMemoryAt = op; }

protected:
    void OnCall(Op op) override;

private:
    std::atomic<bool> m_bExpectNoCalls{false};
    std::mutex m_nthLock;
    unsigned m_nSeen[kOpCount] = {};  // calls of each operation so far, as the recording agent counts them
    unsigned m_nSeenAll = 0;
    unsigned m_nFailAt = 0;  // the value of m_nSeenAll at which to fail; 0 for none
    HRESULT m_hrFail = E_FAIL;
    std::atomic<int> m_outOfMemoryAt{kOpCount};
};

// A credential call's whole text (user name, then password) as a plain string, for tests that compare it. The copy
// is not wiped, so the secrets test never uses it.
inline std::string CredentialText(const CRecordingAgent::CCall& call)
{
    return call.secret ? std::string(call.secret->Data(), call.secret->Length()) : std::string();
}
