// The exports and the module object, linked in: descriptor, allocation failures, lock count, entry point.
#include "module/VellModule.h"

#include "plugin/IVell.h"
#include "platform/Bstr.h"
#include "platform/Seams.h"
#include "platform/TraceSession.h"
#include "tests/support/TestText.h"
#include "trace/Trace.h"

#include "tests/support/ExpectedDescriptor.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Lines = std::vector<std::pair<int, std::string>>;

// Calls the DLL's exports as ordinary functions and checks the result, the out-parameter and the
// trace lines of each. Failures are armed by allocation kind and position, which selects the step
// inside a call that runs out of memory. Trace lines are compared as pairs of level and text, in
// order, so an extra line fails a test as a missing one does. The tests share the process's one
// module object, so both fixtures must leave its lock count at zero; the second also puts a
// temporary module in its place and restores the first.
const char kSignature[] = "long __stdcall DllGetPluginConfig(wchar_t **)";

// A value no allocator hands out, to show that an out-parameter was or was not written.
BSTR Poison()
{
    return reinterpret_cast<BSTR>(static_cast<uintptr_t>(0x5A5A5A50));
}

class VellExports : public ::testing::Test {
protected:
    // The armed failures and the lock count belong to the process, not the fixture, so a test that
    // left either changed would disturb the ones after it.
    void TearDown() override
    {
        Platform::ResetAllocationFailures();
        EXPECT_EQ(0, GetVellModule().GetLockCount());
    }
};

TEST_F(VellExports, DescriptorIsTheThirteenLinesByteForByte)
{
    CBstr config;
    ASSERT_EQ(S_OK, DllGetPluginConfig(config.Put()));
    ASSERT_TRUE(config);
    // The byte length leaves out the terminating zero: 353 code units of two bytes each make 706.
    EXPECT_EQ(706u, ::SysStringByteLen(config.Get()));
    ASSERT_EQ(353u, config.Length());

    // Code unit by code unit: the text is ASCII, so each unit must equal the expected byte, with no BOM and no CR.
    std::string expected = ExpectedDescriptor();
    // Fatal on a mismatch, because the loop below indexes both strings by the expected size.
    ASSERT_EQ(expected.size(), config.Length());
    for (size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ(static_cast<OLECHAR>(expected[i]), config.Get()[i]) << "at code unit " << i;
    // Index 352 is the last character, the final line feed, and index 353 lies just past the
    // counted length.
    EXPECT_EQ(0, config.Get()[353]) << "a BSTR carries its terminating zero";
    EXPECT_EQ(OLECHAR('\n'), config.Get()[352]);
}

TEST_F(VellExports, DescriptorTracesItsSignatureOnly)
{
    Platform::CTraceSession session(GUID_TraceControl, 5);
    CBstr config;
    ASSERT_EQ(S_OK, DllGetPluginConfig(config.Put()));
    EXPECT_EQ((Lines{{5, kSignature}}), session.Lines());
}

TEST_F(VellExports, DescriptorRefusesANullOutPointer)
{
    Platform::CTraceSession session(GUID_TraceControl, 5);
    EXPECT_EQ(E_POINTER, DllGetPluginConfig(nullptr));
    // The signature comes first, at level 5, because it is traced before the pointer is checked;
    // the error follows at level 2.
    EXPECT_EQ((Lines{{5, kSignature}, {2, "E_POINTER - null pointer provided for return data"}}), session.Lines());
}

TEST_F(VellExports, EachCallHandsOutItsOwnString)
{
    CBstr first;
    CBstr second;
    ASSERT_EQ(S_OK, DllGetPluginConfig(first.Put()));
    ASSERT_EQ(S_OK, DllGetPluginConfig(second.Put()));
    // Both strings are alive here, so differing addresses cannot be the result of a freed block
    // being used again.
    EXPECT_NE(first.Get(), second.Get());
    EXPECT_EQ(FromBstr(first.Get()), FromBstr(second.Get()));
    // Freeing one must leave the other whole.
    first.Free();
    EXPECT_EQ(ExpectedDescriptor(), FromBstr(second.Get()));
}

TEST_F(VellExports, DescriptorWithoutMemoryForTheTextFailsAndLeavesTheOutPointer)
{
    Platform::CTraceSession session(GUID_TraceControl, 5);
    // The first BSTR allocation is the descriptor text itself; the second, never reached here, is
    // the copy for the caller.
    Platform::FailAllocations(Platform::kAllocBstr, 1, false);
    // Held as a plain BSTR, since the failed call leaves the poison in place and an owning wrapper
    // would try to free it.
    BSTR config = Poison();
    EXPECT_EQ(E_FAIL, DllGetPluginConfig(&config));
    EXPECT_EQ(Poison(), config);
    EXPECT_EQ(1u, Platform::AllocationsAttempted()) << "no copy is attempted without the text";
    EXPECT_EQ((Lines{{5, kSignature}}), session.Lines());
}

TEST_F(VellExports, DescriptorWithoutMemoryForTheCopyStoresNullAndReportsIt)
{
    Platform::CTraceSession session(GUID_TraceControl, 5);
    // Lets the text be allocated and fails the copy. Unlike a failure of the text, this one
    // overwrites the out-parameter with null and returns E_OUTOFMEMORY.
    Platform::FailAllocations(Platform::kAllocBstr, 2, false);
    BSTR config = Poison();
    EXPECT_EQ(E_OUTOFMEMORY, DllGetPluginConfig(&config));
    EXPECT_EQ(nullptr, config);
    EXPECT_EQ(2u, Platform::AllocationsAttempted());

    Lines lines = session.Lines();
    // Fatal, because the checks below index both lines.
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ((std::pair<int, std::string>{5, kSignature}), lines[0]);
    EXPECT_EQ(2, lines[1].first);
    // The system's text in the parentheses differs between systems; the frame around it does not.
    const std::string prefix = "HRESULT: 0x8007000e (";
    const std::string suffix = ") @ LINE 0148 [.\\Vell]";
    const std::string& text = lines[1].second;
    // Requires some system text between the frame's two parts, and keeps the unsigned subtraction
    // for the suffix below from wrapping on a short line.
    ASSERT_GT(text.size(), prefix.size() + suffix.size()) << text;
    EXPECT_EQ(prefix, text.substr(0, prefix.size())) << text;
    EXPECT_EQ(suffix, text.substr(text.size() - suffix.size())) << text;
    EXPECT_EQ(std::string::npos, text.find('\r')) << "the system text's line end is cut";
}

TEST_F(VellExports, DescriptorWorksAgainOnceMemoryIsBack)
{
    Platform::FailAllocations(Platform::kAllocBstr, 1, true);
    BSTR config = Poison();
    EXPECT_EQ(E_FAIL, DllGetPluginConfig(&config));
    // Nothing from the failed call may linger: the next call must build the complete text again.
    Platform::ResetAllocationFailures();
    CBstr again;
    EXPECT_EQ(S_OK, DllGetPluginConfig(again.Put()));
    EXPECT_EQ(ExpectedDescriptor(), FromBstr(again.Get()));
}

TEST_F(VellExports, CanUnloadFollowsTheLockCount)
{
    CVellModule& module = GetVellModule();
    // The global pointer has the base class's type, so the module is converted before the
    // addresses are compared.
    EXPECT_EQ(static_cast<Platform::CComModule*>(&module), Platform::g_pModule);
    ASSERT_EQ(0, module.GetLockCount());
    EXPECT_EQ(S_OK, DllCanUnloadNow());

    // Lock and Unlock return the new count, so each step is checked by its result as well as
    // through DllCanUnloadNow.
    EXPECT_EQ(1, module.Lock());
    EXPECT_EQ(S_FALSE, DllCanUnloadNow());
    EXPECT_EQ(2, module.Lock());
    EXPECT_EQ(1, module.Unlock());
    EXPECT_EQ(S_FALSE, DllCanUnloadNow());
    EXPECT_EQ(0, module.Unlock());
    EXPECT_EQ(S_OK, DllCanUnloadNow());

    // An unmatched unlock goes below zero, and a negative count is no reason to unload either.
    EXPECT_EQ(-1, module.Unlock());
    EXPECT_EQ(S_FALSE, DllCanUnloadNow());
    // Brings -1 back to 0, where unloading is allowed again and TearDown's check holds.
    EXPECT_EQ(0, module.Lock());
    EXPECT_EQ(S_OK, DllCanUnloadNow());
}

TEST_F(VellExports, SelfRegistrationIsRefused)
{
    EXPECT_EQ(E_FAIL, DllRegisterServer());
    EXPECT_EQ(E_FAIL, DllUnregisterServer());
}

// No class object is handed out in this test, so the lock count stays at 0 with nothing to
// release.
TEST_F(VellExports, ClassObjectLookupChecksItsArguments)
{
    EXPECT_EQ(E_POINTER, DllGetClassObject(CLSID_VellImpl, IID_IClassFactory, nullptr));

    // Identifiers of ours that are not classes, and a stranger's.
    const GUID kOther = {0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
    for (const GUID* clsid : {&IID_IVell, &LIBID_vellLib, &kOther, &GUID_NULL}) {
        SCOPED_TRACE(GuidText(*clsid));
        void* out = Poison();
        EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, DllGetClassObject(*clsid, IID_IClassFactory, &out));
        EXPECT_EQ(nullptr, out);
    }
}

// One call of DllMain: the reason passed in, the state of the global failure flag, and the answer
// expected.
struct EntryCase {
    DWORD reason;
    bool initFailed;
    BOOL expected;
};

// Covers the four reasons with the flag clear and set. Of the eight rows only process attach with
// the flag set gives FALSE.
const EntryCase kEntryCases[] = {
    {DLL_PROCESS_ATTACH, false, TRUE}, {DLL_PROCESS_ATTACH, true, FALSE},
    {DLL_PROCESS_DETACH, false, TRUE}, {DLL_PROCESS_DETACH, true, TRUE},
    {DLL_THREAD_ATTACH, false, TRUE},  {DLL_THREAD_ATTACH, true, TRUE},
    {DLL_THREAD_DETACH, false, TRUE},  {DLL_THREAD_DETACH, true, TRUE},
};

TEST_F(VellExports, EntryPointRefusesOnlyAnAttachAfterAFailedInitialisation)
{
    const bool saved = Platform::g_bModuleInitFailed;
    ASSERT_FALSE(saved) << "this process's module initialised cleanly";
    for (const EntryCase& c : kEntryCases) {
        SCOPED_TRACE(testing::Message() << "reason " << c.reason << ", init failed " << c.initFailed);
        Platform::g_bModuleInitFailed = c.initFailed;
        // Not fatal, so that the loop always reaches the line that restores the flag.
        EXPECT_EQ(c.expected, DllMain(nullptr, c.reason, nullptr));
    }
    Platform::g_bModuleInitFailed = saved;
}

// A second module object, built and destroyed here, shows the construction as a load performs it. It takes over
// the process's module pointer while it lives, so the test gives it back.
class ModuleConstruction : public VellExports {
protected:
    void SetUp() override { m_pSaved = Platform::g_pModule; }
    // The process's own module pointer and a clear failure flag go back first, as later tests rely
    // on both; the base class then resets the allocation failures and checks the lock count.
    void TearDown() override
    {
        Platform::g_pModule = m_pSaved;
        Platform::g_bModuleInitFailed = false;
        VellExports::TearDown();
    }

private:
    Platform::CComModule* m_pSaved = nullptr;
};

TEST_F(ModuleConstruction, TracesTheVersionOnceAtInformationLevel)
{
    // The session outlives the inner block, so a line traced by the module's destructor would show
    // up in the second comparison.
    Platform::CTraceSession session(GUID_TraceControl, 5);
    {
        CVellModule module;
        EXPECT_TRUE(module.Initialized());
        EXPECT_EQ(0, module.GetLockCount());
        EXPECT_FALSE(Platform::g_bModuleInitFailed);
        EXPECT_EQ((Lines{{4, "vell.dll 1.0.296.0 "}}), session.Lines());
    }
    EXPECT_EQ((Lines{{4, "vell.dll 1.0.296.0 "}}), session.Lines()) << "teardown traces nothing";
}

TEST_F(ModuleConstruction, WithoutItsLockTheModuleStaysUninitialisedAndTheLoadIsRefused)
{
    // Level 4 is just enough to capture the version line, which is written at that level.
    Platform::CTraceSession session(GUID_TraceControl, 4);
    // Fails the first lock allocation after this point, the one the module's constructor makes.
    Platform::FailAllocations(Platform::kAllocLock, 1, false);
    {
        CVellModule module;
        EXPECT_FALSE(module.Initialized());
        EXPECT_TRUE(Platform::g_bModuleInitFailed);
        // The constructor has set the failure flag, so an attach is refused while a detach still
        // succeeds, as in the entry point table.
        EXPECT_EQ(FALSE, DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr));
        EXPECT_EQ(TRUE, DllMain(nullptr, DLL_PROCESS_DETACH, nullptr));
    }
    EXPECT_EQ((Lines{{4, "vell.dll 1.0.296.0 "}}), session.Lines()) << "the version line is written regardless";
}

TEST_F(VellExports, AppIdIsTheRegistrationScriptsReplacement)
{
    // Checked against the literal and against the GUID constant, so neither the string nor the
    // constant can change alone unnoticed.
    EXPECT_EQ("{37008EC1-0608-4427-B6E6-AA6D16A41CBD}", FromWide(CVellModule::AppId()));
    EXPECT_EQ(GuidText(APPID_Vell), FromWide(CVellModule::AppId()));
}

}  // namespace
