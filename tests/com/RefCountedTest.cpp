// CRefCounted: a heap object whose count starts at the creator's reference, answers IUnknown and its own interface
// only, and is destroyed by its last Release.
#include "com/RefCounted.h"

#include "agent/NetAgentBase.h"

#include <gtest/gtest.h>

namespace {

// Checks the counting and QueryInterface of CRefCounted, and the answers CNetAgentBase gives for
// its reserved methods. CProbe has an interface of its own and CPlain has IUnknown alone, which
// covers both ways the template is used here. Objects are created with new and end through
// Release, so CProbe sets a flag owned by the test to make its destruction visible once the
// pointer is dead. CAgent overrides the working methods of the agent interface just to get an
// object that can be created.
struct IProbe : IUnknown {
    virtual int STDMETHODCALLTYPE Value() = 0;
};
inline constexpr IID IID_IProbe = {0x0C4D1B7E, 0x52A3, 0x4F0E, {0x9A, 0x61, 0x3B, 0x2E, 0x7D, 0x10, 0x44, 0x85}};
// No class here implements this one; it serves as the interface that must be refused.
inline constexpr IID IID_IOther = {0x6E2F0B11, 0x0D9C, 0x4B7A, {0x8E, 0x33, 0x51, 0x90, 0xA2, 0x6C, 0x07, 0x1D}};

class CProbe : public CRefCounted<IProbe, &IID_IProbe> {
public:
    explicit CProbe(bool* destroyed) : m_destroyed(destroyed) {}
    int STDMETHODCALLTYPE Value() override { return 7; }

private:
    // Private, so a test can neither delete a probe nor put one on the stack; the last Release has
    // to destroy it through the base class.
    ~CProbe() override { *m_destroyed = true; }
    // Not owned; the flag must outlive the probe, because the destructor writes to it.
    bool* m_destroyed;
};

class CPlain : public CRefCounted<IUnknown> {};

// A non-null marker that is never dereferenced: if an out pointer becomes null, QueryInterface
// must have written it.
void* const kPoison = reinterpret_cast<void*>(static_cast<uintptr_t>(0xDEADBEE0));

TEST(RefCounted, CountsFromTheCreatorsReferenceToDestruction)
{
    bool destroyed = false;
    CProbe* probe = new CProbe(&destroyed);
    EXPECT_EQ(1, probe->RefCount());
    EXPECT_EQ(2u, probe->AddRef());
    EXPECT_EQ(1u, probe->Release());
    EXPECT_FALSE(destroyed);
    // The count goes 1, 2, 1, 0; from here probe dangles, and only the flag may be read.
    EXPECT_EQ(0u, probe->Release());
    EXPECT_TRUE(destroyed);
}

TEST(RefCounted, AnswersIUnknownAndItsOwnInterfaceOnly)
{
    bool destroyed = false;
    CProbe* probe = new CProbe(&destroyed);
    CPlain* plain = new CPlain;
    struct Case {
        const char* name;
        IUnknown* object;
        const IID* iid;
        HRESULT expected;
    };
    const Case cases[] = {
        {"probe, IUnknown", probe, &IID_IUnknown, S_OK},
        {"probe, its interface", probe, &IID_IProbe, S_OK},
        {"probe, another interface", probe, &IID_IOther, E_NOINTERFACE},
        {"plain, IUnknown", plain, &IID_IUnknown, S_OK},
        {"plain, the probe's interface", plain, &IID_IProbe, E_NOINTERFACE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        void* out = kPoison;
        HRESULT hr = c.object->QueryInterface(*c.iid, &out);
        EXPECT_EQ(c.expected, hr);
        if (FAILED(hr)) {
            // A refusal must clear the out pointer, not just leave it alone; the poison set above
            // tells the two apart.
            EXPECT_EQ(nullptr, out);
        } else {
            EXPECT_EQ(static_cast<void*>(c.object), out);
            // Gives back the reference that a successful QueryInterface added; without it the
            // counts checked after the loop would be above 1.
            static_cast<IUnknown*>(out)->Release();
        }
    }
    // A null out pointer is refused even for a supported interface, and the count check that
    // follows shows that no reference was taken.
    EXPECT_EQ(E_POINTER, probe->QueryInterface(IID_IUnknown, nullptr));
    EXPECT_EQ(1, probe->RefCount());
    EXPECT_EQ(1, plain->RefCount());
    probe->Release();
    plain->Release();
    EXPECT_TRUE(destroyed);
}

// The overrides answer E_FAIL, so the E_NOTIMPL expected from the reserved slots cannot come from
// them.
class CAgent : public CNetAgentBase {
public:
    HRESULT STDMETHODCALLTYPE AddSipDocument(SipDocument*, AgentHandle*) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE RemoveSipDocument(AgentHandle) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE AddNetAgent(ULONG, ULONG, ULONG, BSTR, AgentHandle*) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE StartAgent(AgentHandle, ULONG) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE StopAgent(AgentHandle) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE RemoveNetAgent(AgentHandle) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE NetAgentRemoveGenerator(AgentHandle, AgentHandle) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE SipAgentRemoveFilter(AgentHandle, AgentHandle) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE AgentGetStatus(AgentHandle, AgentStatus*) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE NetAgentGetGeneratorStatus(AgentHandle, AgentHandle, GeneratorStatus*) override
    {
        return E_FAIL;
    }
    HRESULT STDMETHODCALLTYPE SipAgentAddCredential(AgentHandle, SipCredential*, AgentHandle*) override
    {
        return E_FAIL;
    }
    HRESULT STDMETHODCALLTYPE SipAgentRemoveCredential(AgentHandle, AgentHandle) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE SipAgentAddFilter(AgentHandle, ULONG, ULONG, FilterAction*, ULONG, ULONG, const char*,
                                                AgentHandle*) override
    {
        return E_FAIL;
    }
    HRESULT STDMETHODCALLTYPE SipAgentAddRegisterGenerator(AgentHandle, RegisterTarget*, RegisterMessage*, ULONG,
                                                           ULONG, ULONG, ULONG, AgentHandle*) override
    {
        return E_FAIL;
    }
};

TEST(NetAgentBase, AnswersINetAgentAndRefusesTheReservedSlots)
{
    CAgent* agent = new CAgent;
    void* out = kPoison;
    ASSERT_EQ(S_OK, agent->QueryInterface(IID_INetAgent, &out));
    INetAgent* netAgent = static_cast<INetAgent*>(out);
    // Pointers to members keep the calls virtual, so each one goes through the interface's own
    // slot as a host's call would.
    HRESULT (STDMETHODCALLTYPE INetAgent::*const reserved[])() = {
        &INetAgent::Reserved3,  &INetAgent::Reserved4,  &INetAgent::Reserved11,
        &INetAgent::Reserved15, &INetAgent::Reserved17, &INetAgent::Reserved18,
        &INetAgent::Reserved21, &INetAgent::Reserved23, &INetAgent::Reserved24,
    };
    for (auto slot : reserved)
        EXPECT_EQ(E_NOTIMPL, (netAgent->*slot)());
    netAgent->Release();
    // Zero here shows that QueryInterface had added exactly one reference, the one released just
    // before.
    EXPECT_EQ(0u, agent->Release());
}

}  // namespace
