// The test seams themselves: which allocations fail and how they are counted, the free observer, the sleep hook,
// and the owners built on them.
#include "platform/Seams.h"

#include "platform/CriticalSection.h"
#include "platform/TaskMem.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

using Platform::AllocKind;

namespace {

// Checks the hooks that let tests make allocations fail, watch heap frees and replace sleeping,
// and then the owners and locks that rely on them. Allocate reduces each kind of allocation to had
// or not had, and the table test replays sequences of kinds against one setting. A hook stays set
// until it is changed, and two of them carry a pointer to a local of the test. TearDown therefore
// clears all three, even when an ASSERT has left the test early.
class SeamsTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        Platform::ResetAllocationFailures();
        Platform::SetHeapFreeObserver(nullptr, nullptr);
        Platform::SetSleepHook(nullptr, nullptr);
    }
};

// Allocates one block of the kind through its real seam function and frees it; true when it was had.
bool Allocate(AllocKind kind)
{
    switch (kind) {
    case Platform::kAllocBstr: {
        BSTR s = Platform::SysAllocString(OLESTR("x"));
        ::SysFreeString(s);
        return s != nullptr;
    }
    case Platform::kAllocTaskMem: {
        void* p = Platform::CoTaskMemAlloc(8);
        ::CoTaskMemFree(p);
        return p != nullptr;
    }
    case Platform::kAllocHeap: {
        void* p = Platform::HeapAlloc(8);
        Platform::HeapFree(p);
        return p != nullptr;
    }
    case Platform::kAllocLock: {
        CRITICAL_SECTION section;
        bool created = Platform::InitializeCriticalSection(&section);
        // A section that was never created must not be deleted.
        if (created)
            ::DeleteCriticalSection(&section);
        return created;
    }
    default:
        return false;
    }
}

struct SeamCase {
    const char* name;
    // Kinds outside the mask succeed and are not counted.
    unsigned mask;
    // Counts from 1; 0 fails nothing and counts nothing.
    unsigned nth;
    // False fails the nth allocation alone, true that one and each later one.
    bool onward;
    std::vector<AllocKind> sequence;
    std::vector<bool> had;
    unsigned attempted;
    unsigned failed;
};

TEST_F(SeamsTest, FailsTheNthArmedAllocation)
{
    using P = AllocKind;
    const P B = Platform::kAllocBstr, T = Platform::kAllocTaskMem, H = Platform::kAllocHeap, L = Platform::kAllocLock;
    // In "mask of two" the kinds are B, H, L, B with B and L armed. B is the first, H passes
    // uncounted, L is the second and fails, and the last B is the third: 3 attempted, 1 failed.
    const SeamCase cases[] = {
        {"disarmed", Platform::kAllocAll, 0, false, {B, T, H, L}, {true, true, true, true}, 0, 0},
        {"first heap", H, 1, false, {H, H}, {false, true}, 2, 1},
        {"second heap only", H, 2, false, {H, H, H}, {true, false, true}, 3, 1},
        {"second onward", H, 2, true, {H, H, H, H}, {true, false, false, false}, 4, 3},
        {"other kinds pass uncounted", H, 1, true, {B, T, L, H}, {true, true, true, false}, 1, 1},
        {"mask of two", B | L, 2, false, {B, H, L, B}, {true, true, false, true}, 3, 1},
        {"every kind", Platform::kAllocAll, 3, true, {B, T, H, L}, {true, true, false, false}, 4, 2},
        {"lock only", L, 1, false, {L, L}, {false, true}, 2, 1},
        {"task memory only", T, 1, false, {T, B}, {false, true}, 1, 1},
    };
    for (const SeamCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Arming also sets both counters back to 0, so the cases need no reset between them.
        Platform::FailAllocations(c.mask, c.nth, c.onward);
        std::vector<bool> had;
        for (AllocKind kind : c.sequence)
            had.push_back(Allocate(kind));
        EXPECT_EQ(c.had, had);
        EXPECT_EQ(c.attempted, Platform::AllocationsAttempted());
        EXPECT_EQ(c.failed, Platform::AllocationsFailed());
    }
}

TEST_F(SeamsTest, ArmingAgainStartsTheCountAfresh)
{
    Platform::FailAllocations(Platform::kAllocHeap, 2, false);
    EXPECT_TRUE(Allocate(Platform::kAllocHeap));
    // One of the two has been used up. If the old count went on, the next allocation would already
    // fail.
    Platform::FailAllocations(Platform::kAllocHeap, 2, false);
    EXPECT_EQ(0u, Platform::AllocationsAttempted());
    EXPECT_TRUE(Allocate(Platform::kAllocHeap));
    EXPECT_FALSE(Allocate(Platform::kAllocHeap));
    Platform::ResetAllocationFailures();
    EXPECT_TRUE(Allocate(Platform::kAllocHeap));
    EXPECT_EQ(0u, Platform::AllocationsAttempted());
}

TEST_F(SeamsTest, NewAndOwnersGoThroughTheSeam)
{
    struct CThing {
        explicit CThing(int v) : value(v) {}
        int value;
    };
    // Only the first allocation fails, so New gives null once, without constructing a CThing, and
    // then works.
    Platform::FailAllocations(Platform::kAllocHeap, 1, false);
    EXPECT_EQ(nullptr, Platform::New<CThing>(1));
    CThing* thing = Platform::New<CThing>(2);
    ASSERT_NE(nullptr, thing);
    EXPECT_EQ(2, thing->value);
    Platform::Delete(thing);

    Platform::FailAllocations(Platform::kAllocTaskMem, 1, false);
    CTaskMem<WCHAR> block;
    // A failed Allocate leaves the owner empty and ready for another try.
    EXPECT_FALSE(block.Allocate(4));
    EXPECT_EQ(nullptr, block.Get());
    EXPECT_TRUE(block.Allocate(4));
    WCHAR* out = block.Detach();
    EXPECT_EQ(nullptr, block.Get());
    ::CoTaskMemFree(out);
}

TEST_F(SeamsTest, HeapRefusesSizesThatWouldWrap)
{
    // A few bytes added to such a size would wrap round to a small number, and the caller would
    // get a block far shorter than it asked for.
    EXPECT_EQ(nullptr, Platform::HeapAlloc(SIZE_MAX));
    EXPECT_EQ(nullptr, Platform::HeapAlloc(SIZE_MAX - 8));
    // Zero bytes still give a real block, which has to be freed.
    void* empty = Platform::HeapAlloc(0);
    EXPECT_NE(nullptr, empty);
    Platform::HeapFree(empty);
    Platform::HeapFree(nullptr);
}

struct CObservedFree {
    std::vector<std::pair<const void*, size_t>> blocks;
    std::vector<unsigned char> firstBytes;
    static void Observe(const void* block, size_t size, void* context)
    {
        CObservedFree* self = static_cast<CObservedFree*>(context);
        self->blocks.emplace_back(block, size);
        // A block of size 0 has no first byte to read, so 0 is noted for it.
        self->firstBytes.push_back(size ? *static_cast<const unsigned char*>(block) : 0);
    }
};

TEST_F(SeamsTest, FreeObserverSeesEachHeapBlockWithItsSize)
{
    CObservedFree observed;
    Platform::SetHeapFreeObserver(&CObservedFree::Observe, &observed);
    unsigned char* a = static_cast<unsigned char*>(Platform::HeapAlloc(24));
    unsigned char* b = static_cast<unsigned char*>(Platform::HeapAlloc(3));
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    a[0] = 0xAA;
    b[0] = 0xBB;
    // Freed in the opposite order to allocation, so the list shows the order of the frees.
    Platform::HeapFree(b);
    Platform::HeapFree(a);
    Platform::SetHeapFreeObserver(nullptr, nullptr);
    ASSERT_EQ(2u, observed.blocks.size());
    EXPECT_EQ(static_cast<const void*>(b), observed.blocks[0].first);
    // The observer is told the size asked for, 3, not a rounded one.
    EXPECT_EQ(3u, observed.blocks[0].second);
    EXPECT_EQ(static_cast<const void*>(a), observed.blocks[1].first);
    EXPECT_EQ(24u, observed.blocks[1].second);
    EXPECT_EQ((std::vector<unsigned char>{0xBB, 0xAA}), observed.firstBytes);
}

TEST_F(SeamsTest, SecureZeroClearsEveryByte)
{
    // An odd size, so that clearing whole words only would leave a tail behind.
    unsigned char block[37];
    std::memset(block, 0x5A, sizeof(block));
    Platform::SecureZero(block, sizeof(block));
    for (unsigned char c : block)
        EXPECT_EQ(0, c);
}

TEST_F(SeamsTest, SleepGoesToTheHookWhenOneIsSet)
{
    std::vector<DWORD> sleeps;
    // The lambda captures nothing, which lets it convert to a plain function pointer; the vector
    // reaches it through the context.
    Platform::SetSleepHook([](DWORD ms, void* context) { static_cast<std::vector<DWORD>*>(context)->push_back(ms); },
                           &sleeps);
    Platform::Sleep(250);
    Platform::Sleep(60000);
    EXPECT_EQ((std::vector<DWORD>{250, 60000}), sleeps);
    Platform::SetSleepHook(nullptr, nullptr);
    Platform::Sleep(1);  // the system's sleep again: returns
    // Still two entries, so the last sleep did not go to the old hook.
    EXPECT_EQ(2u, sleeps.size());
}

TEST_F(SeamsTest, CriticalSectionThatCouldNotBeCreatedIsHarmless)
{
    Platform::FailAllocations(Platform::kAllocLock, 1, false);
    CCriticalSection section;
    EXPECT_EQ(E_OUTOFMEMORY, section.Init());
    EXPECT_FALSE(section.Created());
    {
        // Entering and leaving must do nothing when there is no lock behind the section.
        CLockGuard guard(section);
    }
    // Init may be tried again after a failure; only the first lock allocation was set to fail.
    EXPECT_EQ(S_OK, section.Init());
    EXPECT_TRUE(section.Created());
}

TEST_F(SeamsTest, CriticalSectionIsRecursiveAndExcludesOtherThreads)
{
    CCriticalSection section;
    ASSERT_EQ(S_OK, section.Init());
    int counter = 0;
    {
        CLockGuard outer(section);
        CLockGuard inner(section);  // the same thread enters again, as on Windows
        ++counter;
    }
    // Both guards are gone by now. If this thread still held the lock, the others could not enter
    // and the joins would never return.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&section, &counter] {
            for (int i = 0; i < 10000; ++i) {
                CLockGuard guard(section);
                ++counter;
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    // 1 from the nested guards plus 4 times 10000. The counter is a plain int, so without
    // exclusion updates could be lost.
    EXPECT_EQ(40001, counter);
}

}  // namespace
