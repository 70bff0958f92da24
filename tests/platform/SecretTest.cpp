// The secret owner: every block it lets go of is wiped first, its content survives a failed allocation, and a
// copy is made only on purpose.
#include "platform/Secret.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

// Records every freed heap block and whether any byte of it was still set.
struct CFreedBlocks {
    struct CBlock {
        size_t size;
        bool wiped;
    };
    std::vector<CBlock> blocks;

    // The hook takes a plain function pointer, so the record to fill arrives as the context. The
    // bytes are read here, which means the block must still be readable when the observer is
    // called. A block of size zero counts as wiped.
    static void Observe(const void* block, size_t size, void* context)
    {
        const unsigned char* p = static_cast<const unsigned char*>(block);
        bool wiped = true;
        for (size_t i = 0; i < size; ++i)
            wiped = wiped && p[i] == 0;
        static_cast<CFreedBlocks*>(context)->blocks.push_back({size, wiped});
    }
};

class SecretTest : public ::testing::Test {
protected:
    // Installed before the test body, so it sees the blocks of secrets that are locals of the
    // body: they are destroyed before TearDown runs.
    void SetUp() override { Platform::SetHeapFreeObserver(&CFreedBlocks::Observe, &m_freed); }
    void TearDown() override
    {
        // The observer holds a pointer to m_freed, which dies with the fixture, so it has to be
        // detached first.
        Platform::SetHeapFreeObserver(nullptr, nullptr);
        Platform::ResetAllocationFailures();
    }
    // The lower bound matters: with no block recorded the loop below would check nothing and the
    // test would pass.
    void ExpectAllFreedBlocksWiped(size_t atLeast)
    {
        EXPECT_GE(m_freed.blocks.size(), atLeast);
        for (const CFreedBlocks::CBlock& block : m_freed.blocks)
            EXPECT_TRUE(block.wiped) << "a freed block of " << block.size << " bytes still held data";
    }
    CFreedBlocks m_freed;
};

// Built from pointer and length, so a zero inside the content would be compared too instead of
// ending the text.
std::string Text(const CSecret& secret) { return std::string(secret.Data(), secret.Length()); }

TEST_F(SecretTest, EveryReleaseWipesTheWholeBlock)
{
    struct Case {
        const char* name;
        void (*act)();
    };
    // Each action keeps its secrets as locals of the lambda, so their blocks have been released by
    // the time act() returns. An ASSERT that fails inside a lambda leaves just that lambda; the
    // loop goes on with the check and the next case.
    const Case cases[] = {
        {"destruction", [] {
             CSecret s;
             ASSERT_TRUE(s.Assign("hunter2hunter2", 14));
         }},
        {"growth past the capacity", [] {
             CSecret s;
             ASSERT_TRUE(s.Assign("short", 5));
             std::string longer(200, 'p');
             // 5 characters held plus 200 appended make 205, which forces a larger block; the old
             // one with "short" in it is what must be wiped.
             ASSERT_TRUE(s.Append(longer.data(), longer.size()));
             EXPECT_EQ(205u, s.Length());
         }},
        {"move assignment over a held secret", [] {
             CSecret a, b;
             ASSERT_TRUE(a.Assign("first-secret", 12));
             ASSERT_TRUE(b.Assign("second-secret", 13));
             a = std::move(b);
             EXPECT_EQ("second-secret", Text(a));
             EXPECT_TRUE(b.Empty());
         }},
        {"Free", [] {
             CSecret s;
             ASSERT_TRUE(s.Assign("password", 8));
             s.Free();
             EXPECT_TRUE(s.Empty());
             EXPECT_STREQ("", s.Data());
         }},
        {"wide destruction", [] {
             CSecretWide w;
             const char16_t text[] = u"pässwörd";
             // The length counts char16_t units, not bytes: 8 units are 16 bytes to wipe.
             ASSERT_TRUE(w.Assign(text, 8));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, blocks of an earlier case would satisfy the minimum of one for this case.
        m_freed.blocks.clear();
        c.act();
        ExpectAllFreedBlocksWiped(1);
    }
}

TEST_F(SecretTest, AShorterSecretLeavesNothingOfTheLongerOneInTheBlock)
{
    CSecret s;
    ASSERT_TRUE(s.Assign("a-long-password", 15));
    ASSERT_TRUE(s.Assign("pw", 2));
    EXPECT_EQ("pw", Text(s));
    const char* raw = s.Data();
    // The bound is inclusive because the block has one more character than its capacity, for the
    // terminator. Of "a-long-password" the 13 characters after "pw" must be gone as well.
    for (size_t i = 2; i <= s.Capacity(); ++i)
        EXPECT_EQ('\0', raw[i]) << "at " << i;
}

TEST_F(SecretTest, AssignFromItsOwnContentKeepsIt)
{
    CSecret s;
    ASSERT_TRUE(s.Assign("user:password", 13));
    // The source lies inside the block being overwritten: offset 5 of "user:password" is
    // "password", 8 characters. Assign has to bring them to the front before it wipes or frees
    // anything.
    ASSERT_TRUE(s.Assign(s.Data() + 5, 8));
    EXPECT_EQ("password", Text(s));
}

TEST_F(SecretTest, AFailedAllocationKeepsTheContent)
{
    CSecret s;
    ASSERT_TRUE(s.Assign("kept", 4));
    std::string longer(500, 'x');
    // The failure starts with the first heap allocation and, because of the true, goes on, so that
    // all three calls below meet it.
    Platform::FailAllocations(Platform::kAllocHeap, 1, true);
    EXPECT_FALSE(s.Append(longer.data(), longer.size()));
    EXPECT_FALSE(s.Assign(longer.data(), longer.size()));
    CSecret copy;
    EXPECT_FALSE(s.Clone(copy));
    Platform::ResetAllocationFailures();
    EXPECT_EQ("kept", Text(s));
    EXPECT_TRUE(copy.Empty());
}

TEST_F(SecretTest, AnEmptyTextCanBeGivenToASecretThatHoldsNothingYet)
{
    CSecret assigned, appended, cloned;
    EXPECT_TRUE(assigned.Assign("", 0));
    EXPECT_TRUE(appended.Append("", 0));
    EXPECT_TRUE(CSecret().Clone(cloned));
    for (const CSecret* s : {&assigned, &appended, &cloned}) {
        EXPECT_TRUE(s->Empty());
        // Data() gives a terminated empty string, not null, even when there was nothing to store.
        EXPECT_STREQ("", s->Data());
    }
}

TEST_F(SecretTest, CloneMakesAnIndependentCopy)
{
    CSecret s, copy;
    ASSERT_TRUE(s.Assign("original", 8));
    ASSERT_TRUE(s.Clone(copy));
    // Freed before the copy is looked at, so a copy that shared the block would show.
    s.Free();
    EXPECT_EQ("original", Text(copy));
    EXPECT_TRUE(copy.Equals("original", 8));
    // A matching prefix is not equality: the lengths 8 and 7 differ.
    EXPECT_FALSE(copy.Equals("origina", 7));
}

TEST_F(SecretTest, WritingInPlaceThroughTheBuffer)
{
    CSecret s;
    ASSERT_TRUE(s.Reserve(16));
    std::memcpy(s.Buffer(), "abcdef", 6);
    s.SetLength(6);
    EXPECT_EQ("abcdef", Text(s));
    s.SetLength(1000);  // clamped to the capacity, still terminated
    EXPECT_EQ(16u, s.Length());
    EXPECT_EQ('\0', s.Data()[16]);
}

TEST_F(SecretTest, AnOverflowingSizeIsRefused)
{
    // Through a volatile, so that the compiler does not fold the huge size into the copy it guards.
    volatile size_t huge = SIZE_MAX;
    CSecret s;
    EXPECT_FALSE(s.Reserve(huge));
    ASSERT_TRUE(s.Assign("x", 1));
    // The length held plus the length added would wrap: 1 + SIZE_MAX is 0, which looks as if it
    // fitted. The sum must be checked before it is used.
    EXPECT_FALSE(s.Append("y", huge));
    EXPECT_EQ("x", Text(s));
}

static_assert(!std::is_copy_constructible<CSecret>::value, "a secret is copied only through Clone");
static_assert(!std::is_copy_assignable<CSecret>::value, "a secret is copied only through Clone");

}  // namespace
