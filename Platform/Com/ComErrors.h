#pragma once
// The result codes the object runtime and its objects return, beyond the basic ones of
// Platform/Win32/Errors.h, with the text of each as the clients show it.

#include <string>

#include "Platform/Win32/Errors.h"
#include "Platform/Win32/Types.h"

// Class objects and activation.
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0u);

// Connection points.
constexpr HRESULT CONNECT_E_NOCONNECTION = static_cast<HRESULT>(0x80040200u);
constexpr HRESULT CONNECT_E_ADVISELIMIT = static_cast<HRESULT>(0x80040201u);
constexpr HRESULT CONNECT_E_CANNOTCONNECT = static_cast<HRESULT>(0x80040202u);

// Calls between processes.
constexpr HRESULT RPC_E_SERVERFAULT = static_cast<HRESULT>(0x80010105u);
constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106u);
constexpr HRESULT RPC_E_DISCONNECTED = static_cast<HRESULT>(0x80010108u);
constexpr HRESULT RPC_E_INVALID_DATA = static_cast<HRESULT>(0x8001010Fu);
// What CoImpersonateClient and CoRevertToSelf answer outside a call from another process: the
// code runs as the process itself, which is not a failure.
constexpr HRESULT RPC_E_CALL_COMPLETE = static_cast<HRESULT>(0x80010117u);
constexpr HRESULT RPC_E_TIMEOUT = static_cast<HRESULT>(0x8001011Fu);
// The peer process is gone: HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE) = 0x800706BA.
constexpr DWORD RPC_S_SERVER_UNAVAILABLE = 1722;
constexpr HRESULT RPC_E_SERVER_UNAVAILABLE = HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE);

// Late binding (IDispatch) and variants.
constexpr HRESULT DISP_E_UNKNOWNINTERFACE = static_cast<HRESULT>(0x80020001u);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = static_cast<HRESULT>(0x80020003u);
constexpr HRESULT DISP_E_PARAMNOTFOUND = static_cast<HRESULT>(0x80020004u);
constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005u);
constexpr HRESULT DISP_E_UNKNOWNNAME = static_cast<HRESULT>(0x80020006u);
constexpr HRESULT DISP_E_BADVARTYPE = static_cast<HRESULT>(0x80020008u);
constexpr HRESULT DISP_E_OVERFLOW = static_cast<HRESULT>(0x8002000Au);
constexpr HRESULT DISP_E_BADINDEX = static_cast<HRESULT>(0x8002000Bu);
constexpr HRESULT DISP_E_BADPARAMCOUNT = static_cast<HRESULT>(0x8002000Eu);

namespace Platform::Com {

// The text of a result code, as the system's message table words it: a fixed text for every
// code above and in Platform/Win32/Errors.h, "Unknown error 0x%08X" for any other.
std::wstring ComErrorMessage(HRESULT result);

} // namespace Platform::Com

// A failure result carried as a value, as compiler COM support throws it: the code and its text.
class _com_error {
public:
    explicit _com_error(HRESULT result) : result_(result) {}

    HRESULT Error() const { return result_; }
    std::wstring ErrorMessage() const { return Platform::Com::ComErrorMessage(result_); }

private:
    HRESULT result_;
};
