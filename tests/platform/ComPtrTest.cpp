// CComPtr: one reference per owner, handed over by a move, taken afresh by Reset, and the field emptied before the
// reference goes.
#include "platform/ComPtr.h"

#include <gtest/gtest.h>

#include <type_traits>
#include <utility>

namespace {

// Follows the reference count of a stack object while CComPtr owners take, move and drop it. A
// CCounted starts with one reference that stands for the test's own, so one owner more shows as 2.
// It never deletes itself, which lets a test read its counters after a release. Owners still
// release in their destructors, so the objects they point at must outlive them.
static_assert(!std::is_copy_constructible<CComPtr<IUnknown>>::value, "an owner cannot be copied");
static_assert(!std::is_copy_assignable<CComPtr<IUnknown>>::value, "an owner cannot be copied");
static_assert(std::is_nothrow_move_constructible<CComPtr<IUnknown>>::value, "a move cannot fail");

// Counts its references on the test's stack; Release can look at an owner as it runs.
class CCounted : public IUnknown {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override
    {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override
    {
        ++addRefs;
        return static_cast<ULONG>(++refs);
    }
    ULONG STDMETHODCALLTYPE Release() override
    {
        ++releases;
        // Looks at the owner in the middle of its release, the only moment at which the order of
        // clearing and releasing shows.
        if (watched)
            seenInRelease = watched->Get();
        return static_cast<ULONG>(--refs);
    }
    LONG refs = 1;
    int addRefs = 0;
    int releases = 0;
    CComPtr<IUnknown>* watched = nullptr;
    // Starts as neither null nor a real object, so that a null found later proves Release ran and
    // saw an empty owner.
    IUnknown* seenInRelease = reinterpret_cast<IUnknown*>(1);
};

TEST(ComPtr, MoveHandsTheReferenceOverWithoutCounting)
{
    CCounted object;
    CComPtr<IUnknown> first(&object);
    EXPECT_EQ(2, object.refs);
    CComPtr<IUnknown> second(std::move(first));
    EXPECT_EQ(nullptr, first.Get());
    EXPECT_EQ(&object, second.Get());
    EXPECT_EQ(1, object.addRefs);
    EXPECT_EQ(0, object.releases);
    second.Release();
    EXPECT_EQ(1, object.refs);
}

TEST(ComPtr, MoveAssignmentReleasesWhatTheTargetHeld)
{
    CCounted held, moved;
    CComPtr<IUnknown> target(&held);
    CComPtr<IUnknown> source(&moved);
    target = std::move(source);
    EXPECT_EQ(1, held.refs) << "the target's old reference is given back";
    EXPECT_EQ(2, moved.refs) << "the moved reference is neither added to nor released";
    EXPECT_EQ(nullptr, source.Get());
    EXPECT_EQ(&moved, target.Get());
    // Releasing the target before taking the source would drop the only reference the owner has.
    target = std::move(target);
    EXPECT_EQ(&moved, target.Get()) << "a move onto itself keeps the reference";
    EXPECT_EQ(2, moved.refs);
}

TEST(ComPtr, ResetTakesItsOwnReferenceFirst)
{
    CCounted a, b;
    CComPtr<IUnknown> owner;
    owner.Reset(&a);
    EXPECT_EQ(2, a.refs);
    // The count goes 2, 3, 2. Releasing first would take it to 1, and an object held by this owner
    // alone would be gone before it was taken again.
    owner.Reset(&a);
    EXPECT_EQ(2, a.refs) << "resetting to what is held keeps exactly one reference";
    EXPECT_EQ(1, a.releases) << "the new reference is taken before the old one goes";
    owner.Reset(&b);
    EXPECT_EQ(1, a.refs);
    EXPECT_EQ(2, b.refs);
    owner.Reset();
    EXPECT_EQ(1, b.refs);
    EXPECT_EQ(nullptr, owner.Get());
}

TEST(ComPtr, TheFieldIsEmptyBeforeTheReferenceGoes)
{
    CCounted object;
    CComPtr<IUnknown> owner(&object);
    object.watched = &owner;
    owner.Release();
    EXPECT_EQ(nullptr, object.seenInRelease);

    CCounted other;
    owner.Reset(&object);
    // Sets the marker again, since the first half left null here.
    object.seenInRelease = reinterpret_cast<IUnknown*>(1);
    owner.Attach(&other);  // takes the caller's reference to other; object's goes
    EXPECT_EQ(&other, object.seenInRelease) << "the field holds the new pointer when the old one is released";
    // other is declared after owner and so destroyed before it; without Detach the owner's
    // destructor would call Release on a dead object.
    owner.Detach();
}

}  // namespace
