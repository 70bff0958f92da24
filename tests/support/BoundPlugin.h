// A plug-in object bound the way a host binds it: created (plain, or through the class object as a host creates it),
// initialised with a fake context, given a realm that offers the fake agent. Header-only, for the tests that link
// the plug-in.
#pragma once

#include "com/ComObject.h"
#include "plugin/VellPluginImpl.h"
#include "tests/support/FakeContext.h"
#include "tests/support/FakeNetAgent.h"

#include <gtest/gtest.h>

struct CBoundPlugin {
    CFakeNetAgent* agent = new CFakeNetAgent;  // the test's own reference
    CFakeContext* context = new CFakeContext;  // the test's own reference
    IVell* vell = nullptr;
    IPlugin* plugin = nullptr;
    CVellPluginImpl* impl = nullptr;

    // Without bind the object is only created (and, through a class object, initialised): SetRealms is left to the
    // test.
    explicit CBoundPlugin(bool bind = true) : CBoundPlugin(nullptr, bind) {}
    explicit CBoundPlugin(IClassFactory* factory, bool bind = true)
    {
        void** out = reinterpret_cast<void**>(&plugin);
        HRESULT hr = factory ? factory->CreateInstance(nullptr, IID_IPlugin, out)
                             : Platform::CComObject<CVellPluginImpl>::CreateInstance(nullptr, IID_IPlugin, out);
        EXPECT_EQ(S_OK, hr);
        if (!plugin)
            return;
        impl = static_cast<CVellPluginImpl*>(plugin);
        plugin->QueryInterface(IID_IVell, reinterpret_cast<void**>(&vell));
        if (bind || factory) {
            EXPECT_EQ(S_OK, plugin->Initialize(context));
        }
        if (bind) {
            PluginRealm realm{REALM_NetAgent, static_cast<INetAgent*>(agent)};
            EXPECT_EQ(S_OK, plugin->SetRealms(1, &realm));
        }
    }
    // Drops the object (FinalRelease runs here); the fakes stay for inspection until the fixture goes.
    void ReleaseObject()
    {
        if (vell)
            vell->Release();
        vell = nullptr;
        if (plugin)
            plugin->Release();
        plugin = nullptr;
        impl = nullptr;
    }
    ~CBoundPlugin()
    {
        ReleaseObject();
        EXPECT_EQ(1, agent->RefCount()) << "the plug-in must give back its agent reference";
        EXPECT_EQ(1, context->RefCount()) << "the plug-in must give back its context reference";
        agent->Release();
        context->Release();
    }
    CBoundPlugin(const CBoundPlugin&) = delete;
    CBoundPlugin& operator=(const CBoundPlugin&) = delete;
};
