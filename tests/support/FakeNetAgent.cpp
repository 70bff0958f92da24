#include "tests/support/FakeNetAgent.h"

#include <gtest/gtest.h>

void CFakeNetAgent::OnCall(Op op)
{
    if (m_bExpectNoCalls)
        ADD_FAILURE() << "unexpected agent call " << OpName(op);
}
