// What the tests of the loaded product share: the product's path, a fixture that loads it, and the expected texts.
#pragma once

#include "tests/support/ExpectedDescriptor.h"
#include "tools/vellhost/HostModule.h"

#include <gtest/gtest.h>

#include <string>

// The built product, as this system's loader takes the path.
std::string PluginPath();


// Loads the product for each test and unloads it afterwards; every test ends with the module free to unload.
class LoadedPlugin : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    CHostModule m_module;
    const CPluginExports& Exports() const { return m_module.Exports(); }
};
