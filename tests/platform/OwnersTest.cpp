// The owners share their verbs: Reset gives the resource back now, Put frees what is held before handing out the
// slot, Detach hands the resource over and leaves the owner empty, and none of them can be copied. Run under
// linux-asan, a Put or Reset that forgot to free shows as a leak.
#include "platform/Bstr.h"
#include "platform/ComPtr.h"
#include "platform/TaskMem.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace {

// What the typed test needs of each owner: a fresh resource of its kind, and how to give one back by hand.
struct CBstrKind {
    using Owner = CBstr;
    using Resource = BSTR;
    static Resource Make() { return ::SysAllocString(OLESTR("owned")); }
    static void Free(Resource r) { ::SysFreeString(r); }
};
struct CTaskMemKind {
    using Owner = CTaskMem<char>;
    using Resource = char*;
    static Resource Make() { return static_cast<char*>(::CoTaskMemAlloc(16)); }
    static void Free(Resource r) { ::CoTaskMemFree(r); }
};

template <class Kind>
class Owners : public ::testing::Test {};
using OwnerKinds = ::testing::Types<CBstrKind, CTaskMemKind>;
TYPED_TEST_SUITE(Owners, OwnerKinds);

TYPED_TEST(Owners, CannotBeCopied)
{
    using Owner = typename TypeParam::Owner;
    static_assert(!std::is_copy_constructible<Owner>::value && !std::is_copy_assignable<Owner>::value,
                  "an owner cannot be copied");
    Owner owner;
    EXPECT_EQ(nullptr, owner.Get());
}

TYPED_TEST(Owners, PutFreesTheOldResourceAndHandsOutAnEmptySlot)
{
    typename TypeParam::Owner owner;
    *owner.Put() = TypeParam::Make();
    ASSERT_NE(nullptr, owner.Get());
    auto* slot = owner.Put();
    EXPECT_EQ(nullptr, *slot) << "the old resource is freed and the slot emptied before it is handed out";
    *slot = TypeParam::Make();
    EXPECT_EQ(*slot, owner.Get());
}

TYPED_TEST(Owners, DetachHandsTheResourceOver)
{
    typename TypeParam::Owner owner;
    auto resource = TypeParam::Make();
    owner.Attach(resource);
    EXPECT_EQ(resource, owner.Detach());
    EXPECT_EQ(nullptr, owner.Get());
    TypeParam::Free(resource);
}

TYPED_TEST(Owners, ResetGivesTheResourceBackAtOnce)
{
    typename TypeParam::Owner owner;
    owner.Attach(TypeParam::Make());
    owner.Reset();
    EXPECT_EQ(nullptr, owner.Get());
    owner.Reset();  // an empty owner may be reset again
    EXPECT_EQ(nullptr, owner.Get());
}

}  // namespace
