// Allocation failure armed for one scope: the seam fails the nth allocation of the given kinds (only that one, or
// every one from it on) until the scope ends, on every exit, so that a failed ASSERT inside a sweep can never leave
// the seam armed for the tests after it.
#pragma once

#include "platform/Seams.h"

class CArmedAllocations {
public:
    CArmedAllocations(unsigned kindMask, unsigned nth, bool onward = false)
    {
        Platform::FailAllocations(kindMask, nth, onward);
    }
    ~CArmedAllocations() { Platform::ResetAllocationFailures(); }
    CArmedAllocations(const CArmedAllocations&) = delete;
    CArmedAllocations& operator=(const CArmedAllocations&) = delete;

    // How many allocations the seam failed since the scope began.
    unsigned Failed() const { return Platform::AllocationsFailed(); }
};
