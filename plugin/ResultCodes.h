// The component's own result codes (interface facility failures), as every method returns them.
#pragma once

#include "platform/Platform.h"

// Each value has its top bit set, so FAILED() is true for it. The cast turns the unsigned literal,
// which lies above the positive range of the signed 32-bit HRESULT, into the matching negative
// number.
constexpr HRESULT E_NO_REALM_INTERFACE = static_cast<HRESULT>(0x80043001u);
constexpr HRESULT E_ALREADY_REGISTERED = static_cast<HRESULT>(0x80043002u);
constexpr HRESULT E_AGENT_HANDLE_INVALID = static_cast<HRESULT>(0x80043005u);
constexpr HRESULT E_ADDRESS_RESOLUTION = static_cast<HRESULT>(0x80043006u);
constexpr HRESULT E_INVALID_PARAMETERS = static_cast<HRESULT>(0x80042002u);
constexpr HRESULT E_NO_REGISTERED_AGENT = static_cast<HRESULT>(0x80042014u);
constexpr HRESULT E_AGENT_NOT_REGISTERED = static_cast<HRESULT>(0x80040405u);
constexpr HRESULT E_UNEXPECTED_REALM_ID = static_cast<HRESULT>(0x80040801u);
constexpr HRESULT E_MISSING_REALM_ID = static_cast<HRESULT>(0x80040802u);
