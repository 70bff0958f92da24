/*
 * Publishes the module object for lock counting and records whether its own lock was created.
 */
#include "com/ComModule.h"

namespace Platform {

bool g_bModuleInitFailed = false;
CComModule* g_pModule = nullptr;

CComModule::CComModule()
{
    g_pModule = this;
    if (FAILED(m_csModule.Init()))
        g_bModuleInitFailed = true;
    else
        m_bInitialized = true;
}

CComModule::~CComModule()
{
    if (m_bInitialized) {
        m_csModule.Delete();
        m_bInitialized = false;
    }
    // A module object constructed later has overwritten the pointer, which must then stay.
    if (g_pModule == this)
        g_pModule = nullptr;
}

}  // namespace Platform
