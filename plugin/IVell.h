// The component's own interface, its enumerations and its GUIDs, as client code compiles against them.
#pragma once

#include "platform/Platform.h"

inline constexpr GUID LIBID_vellLib = {0xB49983F7, 0xB68F, 0x4F09, {0x8C, 0xF7, 0xEB, 0x07, 0x06, 0x7D, 0x8F, 0x8C}};
// Clients carry their own compiled copy of these identifiers, so changing a single byte cuts
// existing clients off.
inline constexpr IID IID_IVell = {0x6A667045, 0x3D0A, 0x4AAA, {0xB2, 0xED, 0xB4, 0xF3, 0x71, 0x9E, 0x07, 0xA9}};
inline constexpr CLSID CLSID_VellImpl = {0xA5F11693, 0xF923, 0x4FB7, {0xAF, 0xF3, 0xBD, 0xDD, 0xB6, 0x05, 0x07, 0xAB}};
inline constexpr GUID SERVICEID_Vell = {0xE8BD7F9A, 0xB361, 0x445A, {0xAA, 0xD4, 0x53, 0x68, 0x19, 0xED, 0xCB, 0xE3}};
inline constexpr GUID OPTINGUID_Vell = {0xADA54029, 0x100F, 0x4BAF, {0xB1, 0xF7, 0xC0, 0xF2, 0x78, 0xBF, 0xD2, 0x50}};
inline constexpr GUID APPID_Vell = {0x37008EC1, 0x0608, 0x4427, {0xB6, 0xE6, 0xAA, 0x6D, 0x16, 0xA4, 0x1C, 0xBD}};

// The fixed 32-bit base keeps the argument's size the same for every compiler. Register refuses
// values other than these two and passes the number on in the generator's target.
enum ZUN_TRANSPORT_TYPE : int32_t {
    ZUN_UDP = 0,
    ZUN_TCP = 1,
};

enum ZUN_CREDENTIAL_TYPE : int32_t {
    ZUN_REALM_USERNAME_MD5HASH = 0,
    // AddCredential labels its credential with this value, the text being the user name directly
    // followed by the password, with separate lengths to split them.
    ZUN_USERNAME_PASSWORD = 1,
};

enum ZUN_AGENT_VELL_REQUEST : int32_t {
    ZUN_AGENT_NO_REQUEST = 0,
    ZUN_AGENT_REQUEST_VELL_ON_AGENT = 1,
    ZUN_AGENT_REQUEST_VELL_ON_GEN_ERROR = 2,
    ZUN_AGENT_REQUEST_VELL_ON_FILTER_ERROR = 3,
    ZUN_AGENT_REQUEST_VELL_ON_FILTER_MATCH = 4,
};

enum SERVICE_VELL : int32_t {
    PLUGIN_VELL_VAL = 0,
};

// The order of the methods is the order of the vtable slots that clients call through, so
// reordering or inserting one breaks clients already built.
struct IVell : IUnknown {
    // The server address, user name and password must not be null, while a null URIParam is
    // written as empty text. A call while already registered fails with E_ALREADY_REGISTERED.
    virtual HRESULT STDMETHODCALLTYPE Register(BSTR SIPSvrAddress, unsigned short SIPSvrPort,
                                               ZUN_TRANSPORT_TYPE SIPSvrTransportType,
                                               ZUN_CREDENTIAL_TYPE SIPCredType, BSTR URIParam, BSTR SIPUserName,
                                               BSTR SIPPassword, BSTR ClientSpecificData) = 0;
    virtual HRESULT STDMETHODCALLTYPE ReRegister() = 0;
    virtual HRESULT STDMETHODCALLTYPE UnRegister() = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryVellStatus(ZUN_AGENT_VELL_REQUEST* VellReason, ULONG* GenErrorCode,
                                                      BSTR* NotificationData) = 0;
};
