#include "module/ClassTable.h"

#include "platform/ComModule.h"

CClassTable* g_pClassTable = nullptr;

CClassTable::CClassTable()
{
    g_pClassTable = this;
    if (FAILED(m_csTable.Init()))
        Platform::g_bModuleInitFailed = true;
}

CClassTable::~CClassTable()
{
    if (g_pClassTable == this)
        g_pClassTable = nullptr;
}

HRESULT CClassTable::GetClassObject(REFCLSID clsid, REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    return CLASS_E_CLASSNOTAVAILABLE;
}

void CClassTable::InitHooks(bool attach)
{
}
