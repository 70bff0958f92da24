// A host context whose property 1 answers as the test sets it, and a realm that lacks INetAgent.
#pragma once

#include "com/RefCounted.h"
#include "platform/Bstr.h"
#include "plugin/IPlugin.h"
#include "tests/support/TestText.h"

#include <string>

class CFakeContext : public CRefCounted<IApplicationContext> {
public:
    enum Mode { kName, kNotAString, kFails };
    explicit CFakeContext(const std::string& agentName = "vell-test-host") : m_name(agentName) {}

    void Answer(Mode mode, HRESULT failure = E_FAIL)
    {
        m_mode = mode;
        m_failure = failure;
    }
    void SetName(const std::string& name) { m_name = name; }
    unsigned Lookups() const { return m_lookups; }

    HRESULT STDMETHODCALLTYPE GetProperty(LONG property, VARIANT* value) override
    {
        ::InterlockedIncrement(&m_lookups);
        if (m_mode == kFails)
            return m_failure;
        if (property != 1)
            return E_INVALIDARG;
        if (m_mode == kNotAString) {
            value->vt = VT_I4;
            value->lVal = 42;
            return S_OK;
        }
        value->vt = VT_BSTR;
        value->bstrVal = MakeBstr(m_name);
        return value->bstrVal ? S_OK : E_OUTOFMEMORY;
    }

private:
    LONG volatile m_lookups = 0;
    Mode m_mode = kName;
    HRESULT m_failure = E_FAIL;
    std::string m_name;
};

// An object that answers only IID_IUnknown: a realm without the agent interface, or an outer unknown.
class CFakeUnknown : public CRefCounted<IUnknown> {
public:
    CFakeUnknown() = default;
    unsigned QueryCalls() const { return m_queries; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        ++m_queries;
        return CRefCounted::QueryInterface(riid, ppv);
    }

private:
    unsigned m_queries = 0;
};
